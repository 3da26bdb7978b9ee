#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
