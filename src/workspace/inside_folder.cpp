/*
 * Turns a relative path into components inside a working folder and opens them relative to a
 * folder descriptor, so a link swapped in after the check cannot lead outside. The first route is
 * openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS on the joined path; where the kernel or a
 * filter refuses that, open_walk opens one component at a time with O_NOFOLLOW. resolve_in_folder
 * pairs resolve_inside_folder's check with the canonical folder and the components below it, which
 * open_inside then opens. Failures map to the shared texts such as kOutsideFolder and kNoSuchFile.
 */
#include "workspace/inside_folder.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <cstdlib>
#include <system_error>

#include "core/text.hpp"
#include "platform/folder_guard.hpp"

namespace vorn {
namespace {

std::string fail_text(std::string_view text) { return std::string(text); }

std::optional<std::filesystem::path> canonical_of(const std::filesystem::path& path) {
  // With a null buffer realpath allocates its result, freed once copied into the path.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

// Components of `inner` after those of `outer`, or none when `inner` is not inside.
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& outer,
                                                         const std::filesystem::path& inner) {
  // E.g. outer "/w/site", inner "/w/site/a/b" gives {"a","b"}; inner "/w/other" gives none.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *o != *i) return std::nullopt;
  }
  std::vector<std::string> rest;
  for (; i != inner.end(); ++i)
    if (!i->empty()) rest.push_back(i->string());
  return rest;
}

Result<UniqueFd> refuse_errno(int err) {
  // ELOOP and EXDEV are how the no-link and beneath rules report a link or an escape.
  if (err == ELOOP || err == EXDEV) return std::unexpected(fail_text(kOutsideFolder));
  if (err == ENOENT || err == ENOTDIR) return std::unexpected(fail_text(kNoSuchFile));
  return std::unexpected(os_error_text(err));
}

long try_openat2(int dirfd, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags) | O_CLOEXEC;
  // Also refuses /proc-style magic links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // Returns -1 with errno set on failure; ENOSYS where the kernel lacks openat2.
  return ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
}

// For kernels without openat2: one component at a time, none followed.
Result<UniqueFd> open_walk(int folder_fd, const std::vector<std::string>& components, int flags) {
  if (components.empty()) {
    // No components: reopen the folder itself with the caller's flags.
    int fd = ::openat(folder_fd, ".", flags | O_CLOEXEC);
    if (fd < 0) return refuse_errno(errno);
    return UniqueFd(fd);
  }
  UniqueFd current;
  int dir = folder_fd;
  // Each inner component is opened as an O_PATH folder without following a link; assigning to
  // `current` closes the previous one while `dir` points at the newest.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    int fd = ::openat(dir, components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return refuse_errno(errno);
    current = UniqueFd(fd);
    dir = current.get();
  }
  // The last component gets the caller's flags, also without following a link.
  int fd = ::openat(dir, components.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return refuse_errno(errno);
  return UniqueFd(fd);
}

}  // namespace

Result<std::vector<std::string>> split_relative(std::string_view relative) {
  std::string_view text = trim_unicode(relative);
  // Trimmed first, then a leading slash or backslash, or any NUL, is refused.
  if (text.starts_with('/') || text.starts_with('\\') || text.find('\0') != std::string_view::npos)
    return std::unexpected(fail_text(kOutsideFolder));
  std::vector<std::string> parts;
  std::size_t start = 0;
  // E.g. "a//./b/" gives {"a","b"}; "a/../b" is refused; "" or "." gives {} for the folder itself.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part == "..") return std::unexpected(fail_text(kOutsideFolder));
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

Result<InsidePath> resolve_in_folder(const std::filesystem::path& folder, std::string_view relative) {
  // The check and the canonical folder are looked up separately, so a folder moved between them
  // leaves the target outside it.
  auto target = resolve_inside_folder(folder, relative);
  if (!target) return std::unexpected(target.error());
  auto canonical_folder = canonical_of(folder);
  if (!canonical_folder) return std::unexpected(fail_text(kFolderGone));
  auto below = components_below(*canonical_folder, *target);
  if (!below) return std::unexpected(fail_text(kOutsideFolder));  // the folder moved between the two looks
  return InsidePath{std::move(*canonical_folder), std::move(*target), std::move(*below)};
}

Result<UniqueFd> open_below(int folder_fd, const std::vector<std::string>& components, int flags) {
  std::string rel = ".";
  // E.g. {"a","b"} gives "./a/b" and {} gives ".", the folder itself.
  for (const auto& c : components) rel += "/" + c;
  long fd = try_openat2(folder_fd, rel, flags);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  int err = errno;
  if (err == ENOSYS || err == EPERM) return open_walk(folder_fd, components, flags);  // EPERM: seccomp filters
  if (err == EAGAIN) return open_walk(folder_fd, components, flags);  // a rename raced the lookup
  // Any other error, ELOOP and EXDEV included, is mapped by refuse_errno.
  return refuse_errno(err);
}

Result<UniqueFd> open_below_without_links(int folder_fd, const std::vector<std::string>& components, int flags) {
  std::string rel = ".";
  for (const auto& c : components) rel += "/" + c;
  long fd = try_openat2(folder_fd, rel, flags);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  const int err = errno;
  // Every error that may mean a link or an unusable openat2 becomes kLinkOnTheWay, so the caller
  // resolves the path instead.
  if (err == ELOOP || err == EXDEV || err == ENOSYS || err == EPERM || err == EAGAIN)
    return std::unexpected(fail_text(kLinkOnTheWay));
  return refuse_errno(err);
}

Result<UniqueFd> open_inside(const InsidePath& path, int flags) {
  int dir = ::open(path.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(fail_text(kFolderGone));
  UniqueFd folder_fd(dir);
  // folder_fd closes on return; the descriptor opened below it stays valid on its own.
  return open_below(folder_fd.get(), path.components, flags);
}

std::string display_path(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) {
    // E.g. {"a","b"} gives "a/b"; {} gives "".
    if (!out.empty()) out += '/';
    out += utf8_lossy(c);
  }
  return out;
}

}  // namespace vorn
