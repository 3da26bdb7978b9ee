/*
 * Makes and checks the program's private folders and files through direct system calls, using
 * lstat or an open descriptor so links are never followed. make_private_folder and make_own_folder
 * build folder chains at 0700, and read_own_file walks the same chain with check_own_folder before
 * it reads. Both readers open through open_regular and cap their reads with read_capped. Failures
 * come back as KeptFileError, whose unfit flag tells a wrong entry apart from a failed call.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/os_error.hpp"
#include "platform/process.hpp"

namespace vorn {
namespace {

// Names the kind of an entry that isn't a regular file, for the text that not_regular builds.
std::string kind_text(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "something else";
}

// Whole mebibytes are shown as such and anything else in bytes: 1048576 gives "1 MiB", 1500 gives
// "1500 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

KeptFileError not_regular(mode_t mode) { return {true, kind_text(mode) + ", not a regular file"}; }

}  // namespace

Result<void> make_private_folder(const std::filesystem::path& folder) {
  const auto failed = [](int err) -> Result<void> { return std::unexpected(os_error_text(err)); };
  std::filesystem::path at;
  // Walks the path one component at a time, so /a/b/c tries /, /a, /a/b and /a/b/c in turn; an
  // existing one is passed over.
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
  }
  struct stat info {};
  // lstat, not stat: a link in the last place fails the folder test instead of being followed.
  if (::lstat(folder.c_str(), &info) != 0) return failed(errno);
  if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
  if (info.st_uid != ::geteuid()) return failed(EPERM);
  // Only chmods when a group or other bit is set, so a folder already at 0700 is left as it is.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return failed(errno);
  return {};
}

namespace {

// The folders from `root` down to `folder`, root first; none when `folder` is not `root` or below it.
std::optional<std::vector<std::filesystem::path>> folders_down(const std::filesystem::path& root,
                                                               const std::filesystem::path& folder) {
  // Lexical only, with no file system access: root /a with folder /a/b/c gives b/c, then {/a,
  // /a/b, /a/b/c}; folder /a gives "." and just {/a}; folder /x gives ../x and no list.
  const std::filesystem::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  std::vector<std::filesystem::path> folders{root};
  for (const auto& part : relative)
    if (part != ".") folders.push_back(folders.back() / part);
  return folders;
}

std::string not_below(const std::filesystem::path& root, const std::filesystem::path& path) {
  return path.string() + " isn't in " + root.string();
}

}  // namespace

// Unlike make_private_folder, read access for others (as in 0755) passes here; only the 022 write
// bits fail.
Result<void> check_own_folder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(folder.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(folder.string() + " isn't a folder");
  if (info.st_uid != ::geteuid()) return std::unexpected(folder.string() + " belongs to another account");
  if ((info.st_mode & 022) != 0) return std::unexpected("other accounts may write in " + folder.string());
  return {};
}

Result<void> make_own_folder(const std::filesystem::path& root, const std::filesystem::path& folder) {
  auto folders = folders_down(root, folder);
  if (!folders) return std::unexpected(not_below(root, folder));
  // A root of ours that others may write in is refused, not narrowed: what they put there stays.
  if (struct stat info {}; ::lstat(root.c_str(), &info) != 0) {
    if (errno != ENOENT) return std::unexpected(root.string() + ": " + os_error_text(errno));
    if (auto made = make_private_folder(root); !made) return std::unexpected(root.string() + ": " + made.error());
  }
  for (const auto& at : *folders) {
    // Root comes first, so each folder is made and checked before anything is made inside it;
    // EEXIST lets an existing folder through to that check.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(at.string() + ": " + os_error_text(errno));
    if (auto own = check_own_folder(at); !own) return own;
    struct stat info {};
    // Once the check has passed, no one else may write; this narrows any remaining read or search
    // bits for others.
    if (::lstat(at.c_str(), &info) == 0 && (info.st_mode & 077) != 0 && ::chmod(at.c_str(), 0700) != 0)
      return std::unexpected(at.string() + ": " + os_error_text(errno));
  }
  return {};
}

Result<void> replace_private_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                  std::string_view bytes) {
  // A folder where the temporary goes would block every write: the next free
  // "<temporary>.N" is taken instead.
  constexpr int kMostTries = 100;
  for (int n = 0; n < kMostTries; ++n) {
    auto name = temporary;
    if (n > 0) name += "." + std::to_string(n);
    // One left by a write that never finished, or planted: removed, never followed.
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
      // A folder at that name gives EISDIR or EPERM, so that name is skipped and the next one
      // tried.
      if (errno == EISDIR || errno == EPERM) continue;
      return std::unexpected(os_error_text(errno));
    }
    // O_EXCL with O_NOFOLLOW fails on anything at the name, so an entry made between the unlink
    // and here is never written through.
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error_text(errno));
    }
    int err = write_all_and_sync(fd.get(), bytes);
    // A close failure counts only when the write and the sync succeeded, so the first error is the
    // one kept.
    if (::close(fd.release()) != 0 && err == 0) err = errno;
    // rename replaces target in one step, so readers see either the old bytes or the new ones.
    if (err == 0 && ::rename(name.c_str(), target.c_str()) != 0) err = errno;
    if (err == 0) return {};
    ::unlink(name.c_str());
    return std::unexpected(os_error_text(err));
  }
  return std::unexpected(temporary.string() + " and " + std::to_string(kMostTries - 1) + " names after it are taken");
}

namespace {

// info is filled by fstat on fd, so every check applies to the very file that is read.
struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
};

// `file` opened for reading, none when there is no such entry; unfit when it
// is no regular file.
std::expected<std::optional<OpenedFile>, KeptFileError> open_regular(const std::filesystem::path& file) {
  // O_NONBLOCK: opening a FIFO waits for a writer otherwise; it changes
  // nothing for a regular file.
  OpenedFile opened{UniqueFd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC))};
  if (!opened.fd) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    struct stat info {};
    // A link (ELOOP) or a socket (ENXIO) can't be opened as a file.
    if ((err == ELOOP || err == ENXIO) && ::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
      return std::unexpected(not_regular(info.st_mode));
    // Any other open failure, or a link or socket whose lstat no longer agrees, counts as a failed
    // call rather than unfit.
    return std::unexpected(KeptFileError{false, os_error_text(err)});
  }
  if (::fstat(opened.fd.get(), &opened.info) != 0) return std::unexpected(KeptFileError{false, os_error_text(errno)});
  if (!S_ISREG(opened.info.st_mode)) return std::unexpected(not_regular(opened.info.st_mode));
  return std::optional<OpenedFile>(std::move(opened));
}

std::expected<std::optional<std::string>, KeptFileError> read_capped(const OpenedFile& opened, std::size_t cap) {
  // The size from fstat refuses a large file without reading it: with cap 1048576, a 2 MiB file
  // fails at once.
  if (static_cast<std::uint64_t>(opened.info.st_size) > cap)
    return std::unexpected(KeptFileError{true, "larger than " + size_text(cap)});
  // The size may have changed since: one byte beyond the cap tells.
  auto bytes = read_up_to(opened.fd.get(), cap + 1);
  if (!bytes) return std::unexpected(KeptFileError{false, bytes.error()});
  // Getting cap + 1 bytes back means the file grew past the cap after the fstat.
  if (bytes->size() > cap) return std::unexpected(KeptFileError{true, "larger than " + size_text(cap)});
  return std::optional<std::string>(std::move(*bytes));
}

// Unfit texts read as a sentence, like "/p/f is larger than 1 MiB"; the others as "/p/f: "
// followed by the system's text.
KeptFileError naming(const std::filesystem::path& file, const KeptFileError& error) {
  return {error.unfit, file.string() + (error.unfit ? " is " : ": ") + error.text};
}

}  // namespace

std::expected<std::optional<std::string>, KeptFileError> read_kept_file(const std::filesystem::path& file,
                                                                        std::size_t cap) {
  auto opened = open_regular(file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::nullopt;
  return read_capped(**opened, cap);
}

std::expected<std::optional<std::string>, KeptFileError> read_own_file(const std::filesystem::path& root,
                                                                       const std::filesystem::path& file,
                                                                       std::size_t cap) {
  const auto unfit = [](std::string text) { return std::unexpected(KeptFileError{true, std::move(text)}); };
  // The folders from root down to the file's own folder, each checked before the file is opened.
  auto folders = folders_down(root, file.parent_path());
  if (!folders) return unfit(not_below(root, file));
  for (const auto& at : *folders) {
    // Only a missing folder means none; any other lstat failure falls through to check_own_folder,
    // which reports it.
    if (struct stat info {}; ::lstat(at.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
    if (auto own = check_own_folder(at); !own) return unfit(own.error());
  }
  auto opened = open_regular(file);
  if (!opened) return std::unexpected(naming(file, opened.error()));
  if (!*opened) return std::nullopt;
  // Owner and write bits come from the open descriptor's fstat, not from the name, so they belong
  // to the file being read.
  if ((*opened)->info.st_uid != ::geteuid()) return unfit(file.string() + " belongs to another account");
  if (((*opened)->info.st_mode & 022) != 0) return unfit("other accounts may write " + file.string());
  auto bytes = read_capped(**opened, cap);
  if (!bytes) return std::unexpected(naming(file, bytes.error()));
  return bytes;
}

}  // namespace vorn
