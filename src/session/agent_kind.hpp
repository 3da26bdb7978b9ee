#pragma once
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

enum class AgentKind { claude, codex, opencode };

std::string_view agent_kind_name(AgentKind kind);
std::optional<AgentKind> agent_kind_from_name(std::string_view name);
// A JSON string naming the agent, or an object whose only key names it with the value null.
Result<AgentKind> agent_kind_from_json(const Json& value);

}  // namespace vorn
