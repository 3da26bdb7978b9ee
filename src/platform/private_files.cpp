#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "core/os_error.hpp"
#include "platform/process.hpp"

namespace vorn {

Result<void> make_private_folder(const std::filesystem::path& folder) {
  const auto failed = [](int err) -> Result<void> { return std::unexpected(os_error_text(err)); };
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return failed(errno);
  if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
  if (info.st_uid != ::geteuid()) return failed(EPERM);
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return failed(errno);
  return {};
}

namespace {

// The folders from `root` down to `folder`, root first; none when `folder` is not `root` or below it.
std::optional<std::vector<std::filesystem::path>> folders_down(const std::filesystem::path& root,
                                                               const std::filesystem::path& folder) {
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
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(at.string() + ": " + os_error_text(errno));
    if (auto own = check_own_folder(at); !own) return own;
    struct stat info {};
    if (::lstat(at.c_str(), &info) == 0 && (info.st_mode & 077) != 0 && ::chmod(at.c_str(), 0700) != 0)
      return std::unexpected(at.string() + ": " + os_error_text(errno));
  }
  return {};
}

Result<std::optional<std::string>> read_own_file(const std::filesystem::path& root, const std::filesystem::path& file,
                                                 std::size_t cap) {
  auto folders = folders_down(root, file.parent_path());
  if (!folders) return std::unexpected(not_below(root, file));
  for (const auto& at : *folders) {
    if (struct stat info {}; ::lstat(at.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
    if (auto own = check_own_folder(at); !own) return std::unexpected(own.error());
  }
  // Never through a link, and never waiting on a pipe.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return std::unexpected(file.string() + " isn't a file");
    return std::unexpected(file.string() + ": " + os_error_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(file.string() + ": " + os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(file.string() + " isn't a file");
  if (info.st_uid != ::geteuid()) return std::unexpected(file.string() + " belongs to another account");
  if ((info.st_mode & 022) != 0) return std::unexpected("other accounts may write " + file.string());
  auto bytes = read_up_to(fd.get(), cap);
  if (!bytes) return std::unexpected(file.string() + ": " + bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

Result<void> replace_private_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                  std::string_view bytes) {
  // One left by a write that never finished, or planted: removed, never followed.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_error_text(errno));
  int err = write_all_and_sync(fd.get(), bytes);
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) err = errno;
  if (err == 0) return {};
  ::unlink(temporary.c_str());
  return std::unexpected(os_error_text(err));
}

}  // namespace vorn
