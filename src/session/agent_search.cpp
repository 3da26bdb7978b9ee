/*
 * Locates the claude, codex and opencode executables and reports on them. The search path is
 * PATH's entries, then per-user install folders under the home folder, then fixed system folders,
 * deduplicated and joined with colons once per process. That same string is what find_agent_exe
 * walks and what each version probe gets as its PATH. detect_agents ties the steps together: for
 * each kind it finds the executable and runs `--version` under a time limit, and for OpenCode it
 * also looks for a provider of its own.
 */
#include "session/agent_search.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/env.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "session/folder_variants.hpp"

namespace vorn {
namespace {

// Joined under the home folder in this order, so an earlier folder wins when two hold the same
// executable.
constexpr std::array<std::string_view, 9> home_bin_folders{
    ".local/bin", ".opencode/bin", ".claude/local", ".npm-global/bin", ".bun/bin",
    ".volta/bin", ".cargo/bin",    "bin",           "AppData/Roaming/npm"};
constexpr std::array<std::string_view, 4> system_bin_folders{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                                             "/bin"};
// Any one of these set to a non-blank UTF-8 value counts as an OpenCode provider.
constexpr std::array<std::string_view, 11> provider_key_variables{
    "ANTHROPIC_API_KEY", "OPENAI_API_KEY",   "OPENROUTER_API_KEY", "GEMINI_API_KEY",
    "GOOGLE_GENERATIVE_AI_API_KEY", "GROQ_API_KEY", "DEEPSEEK_API_KEY", "XAI_API_KEY",
    "MISTRAL_API_KEY", "AZURE_OPENAI_API_KEY", "AWS_ACCESS_KEY_ID"};

// Probe output beyond this is not needed for a first line.
constexpr std::size_t kProbeOutputCap = 1 << 20;

// stat follows symbolic links, so a link to an executable counts; any execute bit (owner, group or
// other) suffices.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> env_home(const EnvLookup& env) {
  if (auto home = env("HOME")) return std::filesystem::path(*home);
  if (auto profile = env("USERPROFILE")) return std::filesystem::path(*profile);
  return std::nullopt;
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Reaching end of file is the normal end of reading; any other failed state is a read error.
  if (!in.good() && !in.eof()) return std::nullopt;
  auto value = parse_json(buffer.str());
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool non_empty_object(const Json& value) { return value.is_object() && !value.empty(); }

}  // namespace

EnvLookup process_env_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    return env_value(std::string(name).c_str());
  };
}

// Empty entries and repeats are dropped, keeping the first occurrence: PATH "/a::/b:/a" gives /a,
// /b before the home and system folders. A PATH that is not valid UTF-8 is ignored as a whole.
std::vector<std::string> agent_search_dirs(const std::optional<std::string>& path_env,
                                           const std::optional<std::filesystem::path>& home) {
  std::vector<std::string> dirs;
  auto add = [&](std::string dir) {
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  };
  if (path_env && valid_utf8(*path_env)) {
    std::string_view rest = *path_env;
    while (true) {
      auto colon = rest.find(':');
      add(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (home)
    for (auto sub : home_bin_folders) add(utf8_lossy((*home / sub).native()));
  for (auto dir : system_bin_folders) add(std::string(dir));
  return dirs;
}

const std::string& agent_search_path() {
  static std::once_flag once;
  static std::string path;
  // Built from the real environment on the first call; later changes to PATH or the home folder
  // are not seen.
  std::call_once(once, [] {
    auto env = process_env_lookup();
    auto dirs = agent_search_dirs(env("PATH"), home_folder());
    for (std::size_t i = 0; i < dirs.size(); ++i) path += (i ? ":" : "") + dirs[i];
  });
  return path;
}

std::string_view agent_exe_name(AgentKind kind) { return agent_kind_name(kind); }

// Empty entries between colons are skipped; the first directory holding an executable file with
// the agent's name wins.
std::optional<std::filesystem::path> find_agent_exe(AgentKind kind, std::string_view search_path) {
  while (!search_path.empty()) {
    auto colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / agent_exe_name(kind);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_agent_exe(AgentKind kind) {
  return find_agent_exe(kind, agent_search_path());
}

std::optional<std::string> probe_agent_version(const std::filesystem::path& exe, std::string_view search_path,
                                               std::chrono::milliseconds limit) {
  ProcessCommand command;
  command.program = exe;
  command.args = {"--version"};
  // The child inherits the current environment with PATH replaced by the search path, so anything
  // the agent starts is looked up along the same folders.
  command.env = current_environment();
  (*command.env)["PATH"] = std::string(search_path);
  command.stdin_mode = StdioMode::null;
  command.stdout_mode = StdioMode::pipe;
  command.stderr_mode = StdioMode::null;
  auto child = Process::spawn(command);
  if (!child) return std::nullopt;

  // Output is drained while waiting, so a chatty probe cannot stall on a full pipe.
  std::string output;
  bool output_open = true;
  const auto start = std::chrono::steady_clock::now();
  std::optional<int> code;
  // Each pass waits at most about 25 ms, in poll while output is open or in a sleep after it
  // closed, so the limit is checked that often.
  while (!(code = child->exit_code())) {
    if (std::chrono::steady_clock::now() - start > limit) {
      (void)kill_process_tree(*child);
      return std::nullopt;
    }
    if (output_open) {
      pollfd watched{child->fd(StdStream::out), POLLIN, 0};
      if (::poll(&watched, 1, 25) > 0) {
        std::array<char, 8192> buffer;
        auto n = child->read(StdStream::out, buffer);
        // A failed read or end of file stops watching the pipe; the loop then only waits for the
        // exit.
        if (!n || *n == 0) {
          output_open = false;
        } else if (output.size() < kProbeOutputCap) {
          output.append(buffer.data(), *n);
        }
      }
    } else {
      ::usleep(25'000);
    }
  }
  // A process the probe left behind may hold the output open for ever: the
  // rest is read only until the probe's time is up, and what came counts.
  while (output_open) {
    // Time left is measured from the probe's start, so the wait before exit and this drain share
    // one limit.
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start);
    if (left.count() <= 0) break;
    pollfd watched{child->fd(StdStream::out), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 25)));
    // An interrupted poll is retried; any other poll error or a failed read gives none.
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    std::array<char, 8192> buffer;
    auto n = child->read(StdStream::out, buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    if (output.size() < kProbeOutputCap) output.append(buffer.data(), *n);
  }
  // A non-zero exit code or output that is not UTF-8 gives none, even if a version line arrived.
  if (*code != 0 || !valid_utf8(output)) return std::nullopt;
  std::string_view first = output;
  // find gives npos when there is no newline, so the whole output is the first line.
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  return std::string(trim_unicode(first));
}

// Checks in order and returns at the first hit: environment keys, then auth.json under
// XDG_DATA_HOME or ~/.local/share, then the three configuration file names under XDG_CONFIG_HOME
// or ~/.config.
bool opencode_has_provider(const EnvLookup& env) {
  for (auto name : provider_key_variables) {
    auto value = env_text(env, name);
    if (value && !trim_unicode(*value).empty()) return true;
  }
  const auto home = env_home(env);
  std::optional<std::filesystem::path> data_dir;
  if (auto xdg = env("XDG_DATA_HOME")) data_dir = std::filesystem::path(*xdg);
  else if (home) data_dir = *home / ".local/share";
  if (data_dir) {
    auto auth = read_json_file(*data_dir / "opencode" / "auth.json");
    if (auth && non_empty_object(*auth)) return true;
  }
  std::optional<std::filesystem::path> config_dir;
  if (auto xdg = env("XDG_CONFIG_HOME")) config_dir = std::filesystem::path(*xdg);
  else if (home) config_dir = *home / ".config";
  if (!config_dir) return false;
  for (std::string_view name : {"opencode.json", "opencode.jsonc", "config.json"}) {
    auto config = read_json_file(*config_dir / "opencode" / name);
    if (!config || !config->is_object()) continue;
    // The "provider" key is used whenever present, even if empty; only without it is "providers"
    // consulted.
    const Json& providers = config->contains("provider") ? (*config)["provider"] : (*config)["providers"];
    if (non_empty_object(providers)) return true;
  }
  return false;
}

std::string_view agent_install_hint(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude:
      return "Install Claude Code (https://www.anthropic.com/claude-code), run `claude` once in a terminal and "
             "sign in.";
    case AgentKind::codex:
      return "Install Codex (`npm i -g @openai/codex` or `brew install codex`), run `codex` once and sign in.";
    case AgentKind::opencode:
      return "Install OpenCode (https://opencode.ai) and set up a model provider with `opencode auth login`.";
  }
  return "";
}

Json detect_agents(std::string_view search_path, const EnvLookup& env, std::chrono::milliseconds probe_limit) {
  Json answer = Json::array();
  // One entry per kind in this fixed order; the probes run one after another, so the call can take
  // up to about three probe limits.
  for (AgentKind kind : {AgentKind::claude, AgentKind::codex, AgentKind::opencode}) {
    Json info = Json::object();
    info["agent"] = agent_kind_name(kind);
    auto exe = find_agent_exe(kind, search_path);
    info["found"] = exe.has_value();
    info["path"] = exe ? Json(utf8_lossy(exe->native())) : Json(nullptr);
    std::optional<std::string> version;
    if (exe) version = probe_agent_version(*exe, search_path, probe_limit);
    info["version"] = version ? Json(*version) : Json(nullptr);
    info["install_hint"] = agent_install_hint(kind);
    if (kind == AgentKind::opencode) info["own_provider"] = opencode_has_provider(env);
    answer.push_back(std::move(info));
  }
  return answer;
}

}  // namespace vorn
