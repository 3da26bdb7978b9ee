#pragma once
// A working folder's own agent settings, which the turn does not apply.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/agent_kind.hpp"

namespace vorn {

// True when the joined path exists (links followed).
bool folder_has(const std::filesystem::path& folder, std::string_view relative);
// The agent's own settings paths that exist in the folder, in checking order.
std::vector<std::string> folder_agent_settings(const std::filesystem::path& folder, AgentKind agent);
// The "notice" text about them, or none when the folder has none.
std::optional<std::string> folder_settings_notice(const std::filesystem::path& folder, AgentKind agent);

}  // namespace vorn
