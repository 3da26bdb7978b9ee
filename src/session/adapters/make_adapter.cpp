/*
 * Builds the adapter for an agent kind and hands it the root folders used to make paths relative.
 * A value outside the three listed kinds gets the Claude adapter.
 */
#include "session/adapters/claude_adapter.hpp"
#include "session/adapters/codex_adapter.hpp"
#include "session/adapters/opencode_adapter.hpp"

namespace vorn {

std::unique_ptr<AgentAdapter> make_agent_adapter(AgentKind kind, std::vector<std::string> roots) {
  switch (kind) {
    case AgentKind::claude: return std::make_unique<ClaudeAdapter>(std::move(roots));
    case AgentKind::codex: return std::make_unique<CodexAdapter>(std::move(roots));
    case AgentKind::opencode: return std::make_unique<OpenCodeAdapter>(std::move(roots));
  }
  return std::make_unique<ClaudeAdapter>(std::move(roots));
}

}  // namespace vorn
