#include "core/os_error.hpp"
#include "portal/save_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vorn {
namespace {


mode_t creation_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Closes the descriptor and removes the sibling unless it was renamed into place.
struct Sibling {
  std::string path;
  int fd = -1;
  bool placed = false;
  ~Sibling() {
    if (fd >= 0) ::close(fd);
    if (!placed && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::string suggested_save_name(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '\\', '_');
  return out;
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  // A directory or an unwritable target fails the same way a direct write would.
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (exists && ::access(target.c_str(), W_OK) != 0) return std::unexpected(os_error_text(errno));

  Sibling sibling;
  std::string name = target.filename().string();
  std::string pattern = (target.parent_path() / ("." + name + ".vorn-XXXXXX")).string();
  sibling.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (sibling.fd < 0) return std::unexpected(os_error_text(errno));
  sibling.path = pattern;
  if (::fchmod(sibling.fd, exists ? (existing.st_mode & 07777) : creation_mode()) != 0)
    return std::unexpected(os_error_text(errno));

  if (int err = write_all_and_sync(sibling.fd, bytes); err != 0) return std::unexpected(os_error_text(err));
  int fd = sibling.fd;
  sibling.fd = -1;
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  if (::rename(sibling.path.c_str(), target.c_str()) != 0) return std::unexpected(os_error_text(errno));
  sibling.placed = true;
  return {};
}

}  // namespace vorn
