#include "settings/settings.hpp"

#include "platform/private_files.hpp"

#include <limits>
#include <system_error>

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
  auto bytes = read_kept_file(path, kSettingsFileCap);
  if (!bytes) {
    std::string problem = file_name(path) + (bytes.error().unfit ? " is " : " can't be read: ") + bytes.error().text +
                          "; the default settings are used";
    if (bytes.error().unfit) problem += ", and the next change keeps it as " + file_name(path) + ".bad";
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
  std::error_code ec;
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
  auto existing = read_kept_file(path, kSettingsFileCap);
  const bool unfit = existing ? *existing && !settings_from_json_text(**existing) : existing.error().unfit;
  if (unfit) {
    auto kept = path;
    kept += ".bad";
    std::filesystem::rename(path, kept, ec);  // best effort: the save goes on regardless
  }
  return replace_private_file(path, json_tmp_path(path), bytes);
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
