#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "session/agent_kind.hpp"
#include "session/session_mode.hpp"

namespace vorn {

// The arguments of one coding turn, as the front end passes them under "args".
struct StartArgs {
  std::optional<std::string> session_id;  // the session to continue
  std::string folder_id;
  AgentKind agent = AgentKind::claude;
  std::string prompt;
  SessionMode mode = SessionMode::build;
  std::optional<std::string> model;
  std::vector<std::string> allow;  // allow rules
  bool vorn_model = false;         // OpenCode uses the server's hosted model
  bool ollama = false;             // OpenCode uses an Ollama cloud model
  bool allow_all = false;
  std::optional<std::string> assistant;
  std::optional<std::string> claude_session;  // a stored Claude Code session to continue

  bool operator==(const StartArgs&) const = default;

  // An object of named fields (unknown keys ignored) or an array of the values
  // in field order. The error is the reason of the argument error.
  static Result<StartArgs> from_json(const Json& value);
};

}  // namespace vorn
