#pragma once
// Finding the coding agents the person installed, and what they report.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "session/agent_kind.hpp"

namespace vorn {

// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env_lookup();

// The folders searched for agents, each once, in order: PATH's entries, the
// usual per-user install folders under `home`, then the fixed system folders.
std::vector<std::string> agent_search_dirs(const std::optional<std::string>& path_env,
                                           const std::optional<std::filesystem::path>& home);

// The search folders joined with ":", built once per run from PATH and the
// home folder; concurrent first callers share the one build. Also the PATH of
// every agent, git call and terminal command.
const std::string& agent_search_path();

// The executable's base name ("claude", "codex", "opencode").
std::string_view agent_exe_name(AgentKind kind);
// The first executable file of that name along `search_path` (":"-separated).
std::optional<std::filesystem::path> find_agent_exe(AgentKind kind, std::string_view search_path);
std::optional<std::filesystem::path> find_agent_exe(AgentKind kind);

// "More than 7 whole seconds": a cold start of a script-based agent can take most of that.
inline constexpr std::chrono::seconds kVersionProbeLimit{8};
// The first line of "<exe> --version", trimmed; none when it cannot start,
// fails, prints something that is not UTF-8, or runs past `limit` (then it
// is ended with its process tree).
std::optional<std::string> probe_agent_version(const std::filesystem::path& exe, std::string_view search_path,
                                               std::chrono::milliseconds limit = kVersionProbeLimit);

// True when OpenCode has a model provider of its own: a provider key in the
// environment, a non-empty auth.json, or providers in its configuration.
bool opencode_has_provider(const EnvLookup& env);

std::string_view agent_install_hint(AgentKind kind);

// The three `AgentInfo` entries, in agent order.
Json detect_agents(std::string_view search_path, const EnvLookup& env,
                   std::chrono::milliseconds probe_limit = kVersionProbeLimit);

}  // namespace vorn
