/*
 * Finds which of an agent's own settings files exist in a working folder and words a notice about
 * them. `folder_agent_settings` stats a fixed candidate list per agent. `folder_settings_notice`
 * joins the hits and picks the wording: for Codex the settings may apply under the sandbox, for
 * the other agents they are not applied.
 */
#include "session/folder_settings.hpp"

#include <sys/stat.h>

namespace vorn {

bool folder_has(const std::filesystem::path& folder, std::string_view relative) {
  struct stat st {};
  // Any stat failure counts as absent, so a dangling link or an unreadable parent means "not
  // there".
  return ::stat((folder / relative).c_str(), &st) == 0;
}

std::vector<std::string> folder_agent_settings(const std::filesystem::path& folder, AgentKind agent) {
  std::vector<std::string_view> candidates;
  switch (agent) {
    case AgentKind::claude: candidates = {".claude/settings.json", ".claude/settings.local.json"}; break;
    // ".opencode" counts whether it is a file or a folder, since only existence is checked.
    case AgentKind::opencode: candidates = {"opencode.json", "opencode.jsonc", ".opencode"}; break;
    // Codex reads a project's settings from this one file; the folder alone
    // (Codex itself leaves an empty one behind when it runs a command) is none.
    case AgentKind::codex: candidates = {".codex/config.toml"}; break;
  }
  std::vector<std::string> found;
  // Hits keep the candidate order. Claude with both files gives ".claude/settings.json,
  // .claude/settings.local.json".
  for (auto candidate : candidates)
    if (folder_has(folder, candidate)) found.emplace_back(candidate);
  return found;
}

std::optional<std::string> folder_settings_notice(const std::filesystem::path& folder, AgentKind agent) {
  auto found = folder_agent_settings(folder, agent);
  if (found.empty()) return std::nullopt;
  std::string list;
  for (const auto& path : found) {
    if (!list.empty()) list += ", ";
    list += path;
  }
  if (agent == AgentKind::codex)
    return "This folder has its own Codex settings (" + list +
           "). Codex may apply them; the sandbox Vorn Desktop starts it with (workspace-write, or read-only while "
           "planning) still holds.";
  // Every agent other than Codex and Claude gets the OpenCode name.
  std::string name = agent == AgentKind::claude ? "Claude Code" : "OpenCode";
  return "This folder has its own " + name + " settings (" + list +
         "). Vorn Desktop doesn't apply them: the session keeps to the permissions set here.";
}

}  // namespace vorn
