#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "session/agent_kind.hpp"

namespace vorn {

struct Folder {
  std::string id;
  std::string path;
  std::string name;
  bool operator==(const Folder&) const = default;
};

// The person's choices as kept in settings.json; member order is the file's key order.
struct Settings {
  std::optional<std::string> server;
  std::vector<Folder> folders;
  bool use_mcp = false;
  std::optional<AgentKind> default_agent;
  bool starter_off = false;
  std::optional<std::string> ollama_model;
  bool demo = false;
  std::optional<std::string> messages_assistant;
  std::optional<std::int64_t> messages_cursor;
  std::optional<std::string> mac_browser_assistant;
  std::optional<std::string> mac_files_assistant;
  std::vector<Folder> mac_files_folders;
  bool operator==(const Settings&) const = default;
};

// The settings value of the running program; writers hold `mutex` from the
// change through the save.
struct SettingsSlot {
  mutable std::mutex mutex;
  Settings value;
};

// The most that is read of settings.json: the program's own file is a few
// kilobytes.
inline constexpr std::size_t kSettingsFileCap = 1024 * 1024;

// The settings as read at start. `problem` says why the defaults are used
// when settings.json is there but is not the person's own to read (another
// account owns it or its folder, or may write either), is no regular file,
// is over the cap or could not be read; a missing or unparsable file is no
// problem.
struct LoadedSettings {
  Settings settings;
  std::optional<std::string> problem;
};

Json folder_to_json(const Folder& folder);
// Strict reader of the file form; any failure is an error (callers use the defaults).
Result<Settings> settings_from_json_text(std::string_view bytes);
// Reads only a regular file of the person's of at most kSettingsFileCap
// bytes, in a folder of theirs, with the ownership rules of the cache files
// (read_own_file), without blocking on a FIFO; a link is followed only to
// such a file. Anything else gives the defaults.
LoadedSettings read_settings(const std::filesystem::path& path);
// Missing, unreadable or unparsable gives the defaults.
Settings load_settings(const std::filesystem::path& path);
std::string settings_to_json(const Settings& settings);
std::filesystem::path json_tmp_path(const std::filesystem::path& path);
// Writes a sibling, syncs it and renames it over `path`, or over the file a
// link at `path` leads to when read_settings would follow it (the link
// stays). An existing file that no longer parses is first kept beside itself
// as "<name>.bad", and an entry read_settings refuses is kept so as a whole,
// under the first of "<name>.bad", "<name>.bad.1", ... that is free, so no
// hand edit is ever lost and nothing in the way blocks the save; the save
// never reads more than the cap and never waits on what it finds there.
Result<void> save_settings(const std::filesystem::path& path, const Settings& settings);
Settings settings_snapshot(const SettingsSlot& slot);
// Applies `change` to a copy and saves it; the slot takes the copy only once
// it is on disk, so memory and settings.json never disagree after a failure.
Result<void> save_changed_settings(SettingsSlot& slot, const std::filesystem::path& path,
                                   const std::function<void(Settings&)>& change);

}  // namespace vorn
