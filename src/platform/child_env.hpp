#pragma once
// The command of a child program that runs in a working folder (the coding
// agents, the terminal): same folder, filtered environment, piped output.
#include <array>
#include <filesystem>
#include <string_view>

#include "platform/process.hpp"

namespace vorn {

// Variables a child never inherits: the agents' own nesting markers and the
// release-signing secrets of this program's build.
inline constexpr std::array<std::string_view, 7> removed_child_variables{
    "CLAUDECODE",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_SSE_PORT",
    "VORN_UPDATER_PRIVATE_KEY",
    "VORN_UPDATER_PRIVATE_KEY_PASSWORD",
    "APPLE_PASSWORD",
    "APPLE_API_KEY",
};

// Ready except for the arguments, standard input and further variables,
// which the caller adds before spawning.
ProcessCommand agent_child_env(const std::filesystem::path& program,
                               const std::filesystem::path& folder, std::string_view path_value);

}  // namespace vorn
