/*
 * Looks for each agent's own wording of a missing resumed conversation as a plain substring, so
 * other output may surround it.
 */
#include "session/resume_failure.hpp"

namespace vorn {

bool resume_not_found(AgentKind agent, std::string_view text) {
  auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  switch (agent) {
    case AgentKind::claude: return has("No conversation found with session ID");
    case AgentKind::codex: return has("no rollout found for thread id");
    case AgentKind::opencode: return has("Session not found");
  }
  // Reached for any AgentKind value the switch does not name.
  return false;
}

}  // namespace vorn
