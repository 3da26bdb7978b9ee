/*
 * Lists one level of a folder, reads a file as a bounded view, and replaces a text file's content,
 * all inside a working folder. Each entry point first resolves the relative path with
 * resolve_in_folder, then opens it relative to a folder descriptor, and judges what it got with
 * fstat on that descriptor rather than by path. The listing is sorted folders first by an ICU
 * lower-case key. Reading stops at kReadCap and marks a file binary by a NUL in its first
 * kBinaryProbe bytes. Writing compares the on-disk bytes' SHA-256 with the caller's base before
 * replacing, then returns a fresh view.
 */
#include "core/os_error.hpp"
#include "workspace/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/codec.hpp"
#include "core/text.hpp"
#include "platform/file_replace.hpp"
#include "workspace/inside_folder.hpp"

namespace vorn {
namespace {

// substr clamps to the input, so input shorter than kBinaryProbe is searched whole.
bool has_nul_early(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
}

// The length test runs first so ascii_lower only sees four-byte names; ".GIT" and ".Git" match as
// well.
bool names_git(std::string_view component) { return component.size() == 4 && ascii_lower(component) == ".git"; }

// The lower-case form used for ordering; ICU applies the full mapping, final sigma included.
std::string sort_key(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The listing order: folders first, then by the lower-case keys, bytewise;
// ties keep their order under a stable sort.
bool key_before(const FsEntry& a, const std::string& ka, const FsEntry& b, const std::string& kb) {
  // Differing kinds: the folder sorts first, e.g. folder "zeta" comes before file "alpha".
  if (a.dir != b.dir) return a.dir;
  // Bytes are compared as unsigned so UTF-8 bytes of 0x80 and above sort after ASCII; as signed
  // char they would sort before it.
  return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Every component, whatever it is, for the .git test made before the path is checked.
std::vector<std::string_view> loose_components(std::string_view relative) {
  // Unlike split_relative, keeps empty, "." and ".." parts and never refuses, e.g. "a/.git/" gives
  // "a", ".git", "" and "" gives one empty part.
  std::vector<std::string_view> parts;
  std::string_view text = trim_unicode(relative);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

struct Stat {
  struct stat st;
};

// The result describes the object behind the descriptor, not whatever the path names by now.
Result<Stat> stat_fd(int fd) {
  Stat s{};
  if (::fstat(fd, &s.st) != 0) return std::unexpected(os_error_text(errno));
  return s;
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;  // a FIFO must not block the open

}  // namespace

Json fs_entry_json(const FsEntry& entry) {
  Json j = Json::object();
  j["name"] = entry.name;
  j["path"] = entry.path;
  j["dir"] = entry.dir;
  j["size"] = entry.size;
  return j;
}

Json write_file_view_json(const FileView& view) {
  Json j = Json::object();
  j["path"] = view.path;
  j["size"] = view.size;
  j["binary"] = view.binary;
  j["truncated"] = view.truncated;
  // Absent text or hash become JSON null rather than missing keys.
  j["text"] = view.text ? Json(*view.text) : Json(nullptr);
  j["hash"] = view.hash ? Json(*view.hash) : Json(nullptr);
  return j;
}

Result<std::vector<FsEntry>> list_folder(const std::filesystem::path& folder, std::string_view relative) {
  auto inside = resolve_in_folder(folder, relative);
  if (!inside) return std::unexpected(inside.error());
  auto fd = open_inside(*inside, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  auto st = stat_fd(fd->get());
  if (!st) return std::unexpected(st.error());
  // A path naming a file fails here; only a folder is listed.
  if (!S_ISDIR(st->st.st_mode)) return std::unexpected(std::string("not a folder"));
  // A folder named exactly ".git" lists as empty instead of failing.
  if (!inside->components.empty() && inside->components.back() == ".git") return std::vector<FsEntry>{};

  // On success fdopendir owns the descriptor, so release() comes only after it; on failure
  // UniqueFd still closes it.
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return std::unexpected(os_error_text(errno));
  fd->release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  // Each name is stat'ed relative to this same opened folder, not by a path that could be swapped.
  const int dir_fd = ::dirfd(dir);
  const std::string prefix = display_path(inside->components);

  std::vector<FsEntry> entries;
  std::size_t counted = 0;
  // Counts kept entries and .DS_Store, not "." or ".." or entries whose stat failed; after
  // kListingCap the rest is left unlisted without error.
  while (counted < kListingCap) {
    // readdir returns null both at the end and on error; clearing errno first tells them apart.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) return std::unexpected(os_error_text(errno));
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (name == ".DS_Store") {
      ++counted;
      continue;
    }
    // The size is the one fact the listing lacks on Linux: one stat per kept entry.
    struct stat es;
    // A link is reported as itself, so a link to a folder has dir false and its own size; an entry
    // gone since readdir is skipped.
    if (::fstatat(dir_fd, d->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++counted;
    FsEntry e;
    e.name = utf8_lossy(name);
    // At the folder itself the prefix is empty, so the path is "a.txt", not "/a.txt".
    e.path = prefix.empty() ? e.name : prefix + "/" + e.name;
    e.dir = S_ISDIR(es.st_mode);
    e.size = e.dir ? 0 : static_cast<std::uint64_t>(es.st_size);
    entries.push_back(std::move(e));
  }

  std::vector<std::pair<std::string, FsEntry>> keyed;
  keyed.reserve(entries.size());
  // Each key is computed once per entry instead of inside every comparison.
  for (auto& e : entries) keyed.emplace_back(sort_key(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return key_before(a.second, a.first, b.second, b.first); });
  std::vector<FsEntry> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, e] : keyed) sorted.push_back(std::move(e));
  return sorted;
}

Result<FileView> read_file_view(const std::filesystem::path& folder, std::string_view relative) {
  auto inside = resolve_in_folder(folder, relative);
  if (!inside) return std::unexpected(inside.error());
  auto fd = open_inside(*inside, kReadFlags);
  if (!fd) return std::unexpected(fd.error());
  auto st = stat_fd(fd->get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st.st_mode)) return std::unexpected(std::string("not a file"));
  auto bytes = read_up_to(fd->get(), kReadCap);
  if (!bytes) return std::unexpected(bytes.error());

  FileView view;
  view.path = display_path(inside->components);
  view.size = static_cast<std::uint64_t>(st->st.st_size);
  // Judged from the stat size: a 600000-byte file gives size 600000, truncated true, and 524288
  // bytes read.
  view.truncated = view.size > kReadCap;
  view.binary = has_nul_early(*bytes);
  if (!view.binary) {
    view.text = utf8_lossy(*bytes);
    // Hashed only when the bytes are whole and valid UTF-8, so the hash matches the disk bytes
    // that fs_write_file hashes to compare with `base`.
    if (!view.truncated && valid_utf8(*bytes)) view.hash = sha256_hex(*bytes);
  }
  return view;
}

Result<FileView> fs_write_file(const std::filesystem::path& folder, std::string_view relative,
                               std::string_view text, const std::optional<std::string>& base) {
  const std::string refuse_git = "files in .git can't be edited here";
  std::error_code ec;
  // canonical sets ec for a missing folder; an empty result is refused as well.
  if (std::filesystem::canonical(folder, ec).empty() || ec) return std::unexpected(std::string(kFolderGone));
  // Tested on the raw text before resolution, so a ".git" part is refused even where
  // resolve_in_folder would normalise the path or give another error.
  if (std::ranges::any_of(loose_components(relative), names_git)) return std::unexpected(refuse_git);
  auto inside = resolve_in_folder(folder, relative);
  if (!inside) return std::unexpected(inside.error());
  // Tested again on the canonical components, e.g. a link "cfg" resolving to ".git/config".
  if (std::ranges::any_of(inside->components, names_git)) return std::unexpected(refuse_git);
  // No components names the working folder itself, which is not a file.
  if (inside->components.empty()) return std::unexpected(std::string("not a file"));

  // The parent is held open so the check, the read and the rename all act on
  // the same folder, whatever is renamed or linked meanwhile.
  int top = ::open(inside->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return std::unexpected(std::string(kFolderGone));
  UniqueFd folder_fd(top);
  // All components but the last; the parent is opened O_PATH through open_below, following no
  // link.
  std::vector<std::string> parent_parts(inside->components.begin(), inside->components.end() - 1);
  const std::string& name = inside->components.back();
  auto parent = open_below(folder_fd.get(), parent_parts, O_PATH | O_DIRECTORY);
  if (!parent) return std::unexpected(parent.error());
  // A missing name fails here, so this never creates a file.
  auto current = open_below(parent->get(), {name}, kReadFlags);
  if (!current) return std::unexpected(current.error());
  auto st = stat_fd(current->get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st.st_mode)) return std::unexpected(std::string("not a file"));
  // Tested after the file is confirmed, so "not a file" is reported before "too large".
  if (text.size() > kWriteCap) return std::unexpected(std::string("too large to save from here"));

  // One byte beyond kReadCap is enough to tell an over-large file without reading all of it.
  auto old_bytes = read_up_to(current->get(), kReadCap + 1);
  if (!old_bytes) return std::unexpected(old_bytes.error());
  if (old_bytes->size() > kReadCap || has_nul_early(*old_bytes))
    return std::unexpected(std::string("this file can't be edited here (too large or not text)"));
  // Without `base` there is no comparison and the write proceeds on whatever is on disk.
  if (base && sha256_hex(*old_bytes) != *base) return std::unexpected(std::string("changed on disk since you opened it"));

  // Opening for writing is the access check: a file the person may not write is refused, not replaced.
  UniqueFd writable(::openat(parent->get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!writable) return std::unexpected(os_error_text(errno));
  auto now = stat_fd(writable.get());
  if (!now) return std::unexpected(now.error());
  // Same device and inode prove the writable descriptor reaches the file that was read and hashed;
  // a replacement between the two opens is refused.
  if (now->st.st_dev != st->st.st_dev || now->st.st_ino != st->st.st_ino)
    return std::unexpected(std::string("changed on disk since you opened it"));
  if (auto written = replace_file_content(parent->get(), name, writable.get(), text); !written)
    return std::unexpected(written.error());
  // Re-read by path, so the returned hash can serve as the next `base`.
  return read_file_view(folder, relative);
}

}  // namespace vorn
