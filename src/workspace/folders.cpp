/*
 * Decides whether a chosen folder may become a working folder and keeps the list of them in
 * settings. add_working_folder canonicalises the choice and refuses the filesystem root, any
 * folder containing the home folder, listed system folders and anything inside a .git folder;
 * then, under the settings mutex, it reuses an entry with the same path or appends one with a
 * fresh id, and saves. forget_working_folder stops the folder's preview before taking that lock,
 * then removes its entries and saves.
 */
#include "workspace/folders.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "core/codec.hpp"
#include "core/text.hpp"

namespace vorn {
namespace {

constexpr std::string_view kTooBroad = "choose a project folder, not your whole home folder or a system folder";
constexpr std::string_view kGitRecords =
    "a .git folder holds git's own records of a project: choose the project folder that contains it";

// Matched after ascii_lower, so "/USR" or "C:\Windows" match too.
constexpr std::array<std::string_view, 11> kSystemFolders = {
    "/system", "/usr", "/bin", "/sbin", "/etc", "/library", "/applications", "/private/etc", "/var",
    "c:\\windows", "c:\\program files"};

// True when every component of `outer` begins `inner` (equal paths included).
bool starts_with_components(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Each non-empty component of outer must equal inner's at the same place: inner "/home/u" with
  // outer "/home" is true; with outer "/home/u/p" inner runs out and it is false.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Git's own records of a project: an agent working there would edit the
// history itself, not the project's files.
bool inside_git_records(const std::filesystem::path& canonical) {
  // Any component equal to ".git", not only the last, refuses; the test is case-sensitive.
  return std::ranges::any_of(canonical, [](const std::filesystem::path& part) { return part == ".git"; });
}

bool is_system_folder(const std::filesystem::path& canonical) {
  std::string text = ascii_lower(utf8_lossy(canonical.native()));
  for (std::string_view entry : kSystemFolders) {
    // Equal, or the entry followed by a separator: "/usr/local" matches "/usr", "/usrdata" does
    // not.
    if (text == entry) return true;
    if (text.size() > entry.size() && text.starts_with(entry) &&
        (text[entry.size()] == '/' || text[entry.size()] == '\\'))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::filesystem::path> home_from_environment() {
  const char* value = nullptr;
  // HOME wins; USERPROFILE is used only when HOME is unset or not valid UTF-8.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v && valid_utf8(v)) {
      value = v;
      break;
    }
  }
  if (!value) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(value, ec);
  // If canonicalisation fails the raw value is kept, so the home check still runs on it.
  return ec ? std::filesystem::path(value) : canonical;
}

std::optional<std::string> too_broad_folder(const std::filesystem::path& canonical,
                                            const std::optional<std::filesystem::path>& home) {
  // The root path of "/" is "/" itself.
  if (canonical == canonical.root_path()) return std::string(kTooBroad);
  // With home "/home/u", choosing "/home" or "/home/u" is refused, "/home/u/proj" is not.
  if (home && starts_with_components(*home, canonical)) return std::string(kTooBroad);
  if (is_system_folder(canonical)) return std::string(kTooBroad);
  return std::nullopt;
}

Result<Folder> add_working_folder(AppState& st, const std::filesystem::path& chosen) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(chosen, ec);
  if (ec) return std::unexpected(std::string("that folder can't be opened"));
  // An error from is_directory gives false, so it also ends in "choose a folder".
  if (!std::filesystem::is_directory(canonical, ec)) return std::unexpected(std::string("choose a folder"));
  if (auto refused = too_broad_folder(canonical, home_from_environment())) return std::unexpected(*refused);
  if (inside_git_records(canonical)) return std::unexpected(std::string(kGitRecords));
  // settings.json cannot hold such a path; refuse before anything changes.
  if (!valid_utf8(canonical.native())) return std::unexpected(std::string("path contains invalid UTF-8 characters"));

  // Held through the save, so the list written is the one just changed.
  std::lock_guard lock(st.settings.mutex);
  auto& folders = st.settings.value.folders;
  // Both sides are canonical paths, so the same folder reached another way finds its existing
  // entry.
  auto same = std::ranges::find_if(folders, [&](const Folder& f) { return std::filesystem::path(f.path) == canonical; });
  Folder answer;
  if (same != folders.end()) {
    answer = *same;
  } else {
    answer = Folder{uuid_v4(), canonical.string(), canonical.filename().string()};
    folders.push_back(answer);
  }
  // Saved even when the entry already existed.
  if (auto saved = save_settings(st.settings_path, st.settings.value); !saved) return std::unexpected(saved.error());
  return answer;
}

Result<void> forget_working_folder(AppState& st, const std::string& folder_id) {
  // Stopped before the lock is taken; an unknown id removes nothing and still saves.
  stop_preview(st.previews, folder_id);
  std::lock_guard lock(st.settings.mutex);
  std::erase_if(st.settings.value.folders, [&](const Folder& f) { return f.id == folder_id; });
  return save_settings(st.settings_path, st.settings.value);
}

}  // namespace vorn
