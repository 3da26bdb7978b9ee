#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "session/agent_adapter.hpp"

namespace vorn {

// Translates OpenCode's JSON output, turning the file changes it reports into
// unified diffs relative to the working folder.
class OpenCodeAdapter final : public AgentAdapter {
 public:
  explicit OpenCodeAdapter(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  std::vector<SessionEvent> translate_line(std::string_view line) override;

  const std::optional<std::string>& native_session_id() const { return native_session_id_; }

 private:
  void on_tool_use(const Json& part, std::vector<SessionEvent>& out);

  std::vector<std::string> roots_;
  std::optional<std::string> native_session_id_;
  bool session_started_sent_ = false;
  std::map<std::string, std::string, std::less<>> message_texts_;
  std::unordered_set<std::string> started_steps_;
  std::unordered_set<std::string> finished_steps_;
  std::uint64_t input_tokens_total_ = 0;
  std::uint64_t output_tokens_total_ = 0;
  double cost_total_ = 0;
};

// The diff with every "--- ", "+++ " and "Index: " path made relative; line
// endings become line feeds and the text ends with one.
std::string opencode_patch_paths(const std::vector<std::string>& roots, std::string_view diff);
// A one-hunk diff replacing every old line by every new line (a new-file diff
// when the old text is empty).
std::string opencode_replace_diff(std::string_view path, std::string_view before, std::string_view after);
std::string opencode_error_message(const Json* error);
// "server_tool_name" -> "server: tool_name".
std::string opencode_mcp_title(std::string_view name);

}  // namespace vorn
