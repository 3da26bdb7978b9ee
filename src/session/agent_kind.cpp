#include "session/agent_kind.hpp"

namespace vorn {

std::string_view agent_kind_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude: return "claude";
    case AgentKind::codex: return "codex";
    case AgentKind::opencode: return "opencode";
  }
  return "claude";
}

std::optional<AgentKind> agent_kind_from_name(std::string_view name) {
  if (name == "claude") return AgentKind::claude;
  if (name == "codex") return AgentKind::codex;
  if (name == "opencode") return AgentKind::opencode;
  return std::nullopt;
}

Result<AgentKind> agent_kind_from_json(const Json& value) {
  auto unknown = [](std::string_view name) {
    return std::unexpected("unknown variant `" + std::string(name) +
                           "`, expected one of `claude`, `codex`, `opencode`");
  };
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto kind = agent_kind_from_name(name)) return *kind;
    return unknown(name);
  }
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(std::string("expected a map with a single key"));
    auto it = value.begin();
    if (!it.value().is_null())
      return std::unexpected("invalid type: " + json_kind(it.value()) + ", expected unit");
    if (auto kind = agent_kind_from_name(it.key())) return *kind;
    return unknown(it.key());
  }
  return std::unexpected("invalid type: " + json_kind(value) + ", expected enum AgentKind");
}

}  // namespace vorn
