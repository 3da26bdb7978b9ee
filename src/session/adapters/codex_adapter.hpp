#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "session/agent_adapter.hpp"

namespace vorn {

// Translates Codex's JSON-lines output. Codex reports no diffs; file changes
// go out without them.
class CodexAdapter final : public AgentAdapter {
 public:
  explicit CodexAdapter(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  std::vector<SessionEvent> translate_line(std::string_view line) override;

  const std::optional<std::string>& thread_id() const { return thread_id_; }

 private:
  void on_item(const Json& item, bool completed, std::vector<SessionEvent>& out);
  // The "step.started" of an item goes out once per turn, before its other events.
  void step_started_once(const std::string& id, StepKind kind, std::string title,
                         std::optional<std::string> command, std::optional<std::string> path,
                         std::vector<SessionEvent>& out);

  std::vector<std::string> roots_;
  std::optional<std::string> thread_id_;
  std::unordered_set<std::string> started_steps_;
  // Codex repeats a failure as an "error" record and again in "turn.failed".
  std::unordered_set<std::string> reported_errors_;
};

// A provider's error body, which Codex passes on as raw JSON (possibly after
// a few words of its own), as the message it carries; any other text unchanged.
std::string codex_error_text(std::string_view message);

std::vector<PlanItem> codex_plan_items(const Json& item);
std::vector<FileChange> codex_file_changes(const std::vector<std::string>& roots, const Json& item);
// The "text" parts of "/result/content" joined with line feeds; none without a list.
std::optional<std::string> codex_mcp_result_text(const Json& item);

}  // namespace vorn
