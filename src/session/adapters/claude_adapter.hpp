#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/agent_adapter.hpp"

namespace vorn {

// Translates Claude Code's "stream-json" output; also replays stored transcripts.
class ClaudeAdapter final : public AgentAdapter {
 public:
  explicit ClaudeAdapter(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  std::vector<SessionEvent> translate_line(std::string_view line) override;

  const std::vector<std::string>& roots() const { return roots_; }
  const std::optional<std::string>& native_session_id() const { return native_session_id_; }

 private:
  struct OpenTool {
    std::string name;
    std::optional<std::string> path;
  };
  void on_system(const Json& record, std::vector<SessionEvent>& out);
  void on_stream_event(const Json& record, std::vector<SessionEvent>& out);
  void on_assistant(const Json& record, std::vector<SessionEvent>& out);
  void on_tool_use(const Json& block, std::vector<SessionEvent>& out);
  void on_user(const Json& record, std::vector<SessionEvent>& out);
  // Today's to-do list: "TaskCreate" adds an item once its result names the
  // task's id, "TaskUpdate" changes one; each change sends the whole list.
  void on_task_created(const std::string& tool_use_id, const Json& record, const Json& block,
                       std::vector<SessionEvent>& out);
  void on_task_update(const Json& input, std::vector<SessionEvent>& out);

  std::vector<std::string> roots_;
  std::optional<std::string> native_session_id_;
  std::optional<std::string> stream_message_id_;
  std::map<std::string, std::string, std::less<>> message_texts_;
  std::map<std::string, OpenTool, std::less<>> open_tools_;
  struct Task {
    std::string id;
    PlanItem item;
  };
  std::vector<Task> tasks_;
  std::map<std::string, std::string, std::less<>> task_subjects_;  // by tool use id, until the result
};

// The events of a "result" record: usage, permission denials, then the turn's end.
std::vector<SessionEvent> claude_result_events(const Json& record);

}  // namespace vorn
