#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include "core/os_error.hpp"
#include "platform/private_files.hpp"

namespace vorn {
namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json folders_to_json(const std::vector<Folder>& folders) {
  Json list = Json::array();
  for (const auto& f : folders) list.push_back(folder_to_json(f));
  return list;
}

Result<std::optional<std::int64_t>> read_cursor(const Json& v) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::optional<std::int64_t>{v.get<std::int64_t>()};
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::optional<std::int64_t>{static_cast<std::int64_t>(v.get<std::uint64_t>())};
  return std::unexpected("invalid value: " + json_kind(v) + ", expected i64");
}

Result<std::optional<AgentKind>> read_agent(const Json& v) {
  if (v.is_null()) return std::optional<AgentKind>{};
  auto kind = agent_kind_from_json(v);
  if (!kind) return std::unexpected(kind.error());
  return std::optional<AgentKind>{*kind};
}

Result<Folder> read_folder(const Json& v) {
  Folder f;
  if (v.is_array()) {
    if (v.size() != 3) return std::unexpected(std::string("invalid length, expected struct Folder with 3 elements"));
    for (const auto& e : v)
      if (!e.is_string()) return std::unexpected(std::string("folder values must be strings"));
    return Folder{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
  }
  if (!v.is_object()) return std::unexpected("invalid type: " + json_kind(v) + ", expected struct Folder");
  std::string* slots[] = {&f.id, &f.path, &f.name};
  const char* keys[] = {"id", "path", "name"};
  for (int i = 0; i < 3; ++i) {
    auto it = v.find(keys[i]);
    if (it == v.end()) return std::unexpected(std::string("missing field `") + keys[i] + "`");
    if (!it->is_string()) return std::unexpected(std::string("field `") + keys[i] + "` must be a string");
    *slots[i] = it->get<std::string>();
  }
  return f;
}

Result<std::vector<Folder>> read_folders(const Json& v) {
  if (!v.is_array()) return std::unexpected("invalid type: " + json_kind(v) + ", expected a sequence");
  std::vector<Folder> out;
  for (const auto& e : v) {
    auto f = read_folder(e);
    if (!f) return std::unexpected(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

// Reads one member by its position in the declared order.
Result<void> read_member(Settings& s, std::size_t index, const Json& v) {
  auto assign = [](auto& member, auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    member = std::move(*result);
    return {};
  };
  switch (index) {
    case 0: return assign(s.server, read_opt_string(v));
    case 1: return assign(s.folders, read_folders(v));
    case 2: return assign(s.use_mcp, read_bool(v));
    case 3: return assign(s.default_agent, read_agent(v));
    case 4: return assign(s.starter_off, read_bool(v));
    case 5: return assign(s.ollama_model, read_opt_string(v));
    case 6: return assign(s.demo, read_bool(v));
    case 7: return assign(s.messages_assistant, read_opt_string(v));
    case 8: return assign(s.messages_cursor, read_cursor(v));
    case 9: return assign(s.mac_browser_assistant, read_opt_string(v));
    case 10: return assign(s.mac_files_assistant, read_opt_string(v));
    case 11: return assign(s.mac_files_folders, read_folders(v));
  }
  return std::unexpected(std::string("too many members"));
}

constexpr const char* kKeys[] = {"server", "folders", "use_mcp", "default_agent", "starter_off", "ollama_model",
                                 "demo", "messages_assistant", "messages_cursor", "mac_browser_assistant",
                                 "mac_files_assistant", "mac_files_folders"};

std::string file_name(const std::filesystem::path& path) { return path.filename().string(); }

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

bool is_link(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The file that the link `path` leads to, when `path` is a link that leads somewhere.
std::optional<std::filesystem::path> linked_file(const std::filesystem::path& path) {
  if (!is_link(path)) return std::nullopt;
  std::error_code error;
  auto target = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return target;
}

// settings.json, read as the caches are: in a folder of the person's that
// no other account may write, a regular file of theirs that no other account
// may write, of at most the cap. A link the person put there is followed to
// a file that passes the same checks in its own folder.
std::expected<std::optional<std::string>, KeptFileError> read_settings_file(const std::filesystem::path& path) {
  const auto folder = folder_of(path);
  if (!is_link(path)) return read_own_file(folder, folder / path.filename(), kSettingsFileCap);
  if (auto own = check_own_folder(folder); !own) return std::unexpected(KeptFileError{true, own.error()});
  auto target = linked_file(path);
  if (!target) return std::unexpected(KeptFileError{true, path.string() + " is a link that leads nowhere"});
  auto bytes = read_own_file(target->parent_path(), *target, kSettingsFileCap);
  if (!bytes || *bytes) return bytes;
  return std::unexpected(KeptFileError{true, path.string() + " is a link that leads nowhere"});
}

// Renames `entry` to the first of "<name>.bad", "<name>.bad.1", ... that is
// free, so that no earlier kept entry is ever replaced.
Result<void> keep_aside(const std::filesystem::path& entry) {
  constexpr int kMostKept = 1000;
  for (int n = 0; n < kMostKept; ++n) {
    auto kept = entry;
    kept += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
    if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) continue;
    if (errno != EINVAL) return std::unexpected("couldn't keep " + entry.string() + " aside: " + os_error_text(errno));
    // A file system that cannot refuse to replace: look first.
    if (struct stat info {}; ::lstat(kept.c_str(), &info) == 0) continue;
    if (::rename(entry.c_str(), kept.c_str()) == 0) return {};
    return std::unexpected("couldn't keep " + entry.string() + " aside: " + os_error_text(errno));
  }
  return std::unexpected("couldn't keep " + entry.string() + " aside: " + std::to_string(kMostKept) +
                         " earlier copies are kept already");
}

}  // namespace

Json folder_to_json(const Folder& folder) {
  Json j = Json::object();
  j["id"] = folder.id;
  j["path"] = folder.path;
  j["name"] = folder.name;
  return j;
}

Result<Settings> settings_from_json_text(std::string_view bytes) {
  // The JSON reader would skip a byte-order mark; the file form has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark"));
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  Settings s;
  if (parsed->is_array()) {
    if (parsed->size() > std::size(kKeys)) return std::unexpected(std::string("invalid length"));
    for (std::size_t i = 0; i < parsed->size(); ++i)
      if (auto r = read_member(s, i, (*parsed)[i]); !r) return std::unexpected(r.error());
    return s;
  }
  if (!parsed->is_object()) return std::unexpected(std::string("expected an object"));
  for (auto& [key, value] : parsed->items()) {
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
      if (key == kKeys[i]) {
        if (auto r = read_member(s, i, value); !r) return std::unexpected(r.error());
        break;
      }
    }
  }
  return s;
}

LoadedSettings read_settings(const std::filesystem::path& path) {
  auto bytes = read_settings_file(path);
  if (!bytes) {
    std::string problem = bytes.error().text + "; the default settings are used";
    // The entry itself goes aside at the next change; a folder that is not the person's stays as it is.
    if (bytes.error().unfit && check_own_folder(folder_of(path)))
      problem += ", and the next change keeps it aside as " + file_name(path) + ".bad (or .bad.1, .bad.2 and on when taken)";
    return {Settings{}, std::move(problem)};
  }
  if (!*bytes) return {};
  auto s = settings_from_json_text(**bytes);
  return {s ? std::move(*s) : Settings{}, std::nullopt};
}

Settings load_settings(const std::filesystem::path& path) { return read_settings(path).settings; }

std::string settings_to_json(const Settings& s) {
  Json j = Json::object();
  j["server"] = opt_text(s.server);
  j["folders"] = folders_to_json(s.folders);
  j["use_mcp"] = s.use_mcp;
  j["default_agent"] = s.default_agent ? Json(std::string(agent_kind_name(*s.default_agent))) : Json(nullptr);
  j["starter_off"] = s.starter_off;
  j["ollama_model"] = opt_text(s.ollama_model);
  j["demo"] = s.demo;
  j["messages_assistant"] = opt_text(s.messages_assistant);
  j["messages_cursor"] = s.messages_cursor ? Json(*s.messages_cursor) : Json(nullptr);
  j["mac_browser_assistant"] = opt_text(s.mac_browser_assistant);
  j["mac_files_assistant"] = opt_text(s.mac_files_assistant);
  j["mac_files_folders"] = folders_to_json(s.mac_files_folders);
  // Strict: a value that is not valid UTF-8 fails the save instead of being altered.
  return j.dump(2, ' ', false, Json::error_handler_t::strict);
}

std::filesystem::path json_tmp_path(const std::filesystem::path& path) {
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<void> save_settings(const std::filesystem::path& path, const Settings& settings) {
  if (path.has_parent_path())
    if (auto folder = make_private_folder(path.parent_path()); !folder) return folder;
  std::string bytes;
  try {
    bytes = settings_to_json(settings);
  } catch (const Json::exception&) {
    return std::unexpected(std::string("settings hold text that is not valid UTF-8"));
  }
  // Only what was read and found wanting goes aside: a read that failed for
  // now (no descriptor left) says nothing about the file.
  auto existing = read_settings_file(path);
  const bool unfit = existing ? *existing && !settings_from_json_text(**existing) : existing.error().unfit;
  // A link that could not be followed for now is left as it is.
  if (!existing && !unfit && is_link(path)) return std::unexpected(existing.error().text);
  // Through the person's link, once its file passed the reading, that file
  // is replaced and the link stays.
  const auto through = existing ? linked_file(path) : std::nullopt;
  // A bad hand edit is kept beside the file it was made in; an entry unfit to
  // read goes aside whole, a link as a link.
  if (unfit)
    if (auto kept = keep_aside(through.value_or(path)); !kept) return kept;
  const auto file = through.value_or(path);
  return replace_private_file(file, json_tmp_path(file), bytes);
}

Settings settings_snapshot(const SettingsSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

Result<void> save_changed_settings(SettingsSlot& slot, const std::filesystem::path& path,
                                   const std::function<void(Settings&)>& change) {
  std::lock_guard lock(slot.mutex);
  Settings next = slot.value;
  change(next);
  if (auto saved = save_settings(path, next); !saved) return saved;
  slot.value = std::move(next);
  return {};
}

}  // namespace vorn
