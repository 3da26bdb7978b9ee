/*
 * Maps each agent kind to its lowercase name and back, and reads a kind from JSON, listing the
 * accepted names when one is unknown.
 */
#include "session/agent_kind.hpp"

namespace vorn {

std::string_view agent_kind_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude: return "claude";
    case AgentKind::codex: return "codex";
    case AgentKind::opencode: return "opencode";
  }
  // Reached only for a value outside the three enumerators.
  return "claude";
}

std::optional<AgentKind> agent_kind_from_name(std::string_view name) {
  if (name == "claude") return AgentKind::claude;
  if (name == "codex") return AgentKind::codex;
  if (name == "opencode") return AgentKind::opencode;
  return std::nullopt;
}

Result<AgentKind> agent_kind_from_json(const Json& value) {
  auto name = read_unit_variant(value, "AgentKind");
  if (!name) return std::unexpected(name.error());
  // A well-formed variant with an unknown name is still refused.
  if (auto kind = agent_kind_from_name(*name)) return *kind;
  return std::unexpected("unknown variant `" + *name + "`, expected one of `claude`, `codex`, `opencode`");
}

}  // namespace vorn
