#include "platform/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "core/codec.hpp"
#include "core/os_error.hpp"
#include "platform/process.hpp"

namespace vorn {
namespace {

// A hidden, unique sibling; the name is cut so the result stays a legal file name.
std::string sibling_name(const std::string& name) {
  const std::string random = random_bytes(6);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(random.data());
  return "." + name.substr(0, 200) + "." + hex_lower(std::span<const std::uint8_t>(raw, random.size())) + ".tmp";
}

// The sibling until it is renamed into place; removed otherwise.
class Sibling {
 public:
  Sibling(int folder_fd, const std::string& name) : folder_fd_(folder_fd), name_(sibling_name(name)) {}
  Sibling(const Sibling&) = delete;
  Sibling& operator=(const Sibling&) = delete;
  ~Sibling() {
    fd_.reset();
    if (created_ && !placed_) ::unlinkat(folder_fd_, name_.c_str(), 0);
  }

  // 0, or the errno of the creation. The umask applies to `mode`.
  int create(mode_t mode) {
    fd_.reset(::openat(folder_fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd_) return errno;
    created_ = true;
    return 0;
  }
  int fd() const { return fd_.get(); }

  // Writes, syncs and renames the sibling over `target`: 0, or the errno.
  int place(const std::string& target, std::string_view bytes) {
    if (int err = write_all_and_sync(fd_.get(), bytes); err != 0) return err;
    if (::close(fd_.release()) != 0) return errno;
    if (::renameat(folder_fd_, name_.c_str(), folder_fd_, target.c_str()) != 0) return errno;
    placed_ = true;
    return 0;
  }

 private:
  int folder_fd_;
  std::string name_;
  UniqueFd fd_;
  bool created_ = false;
  bool placed_ = false;
};

Result<void> failed(int err) { return std::unexpected(os_error_text(err)); }

Result<void> write_in_place(int file_fd, std::string_view bytes) {
  if (::ftruncate(file_fd, 0) != 0 || ::lseek(file_fd, 0, SEEK_SET) != 0) return failed(errno);
  if (int err = write_all_and_sync(file_fd, bytes); err != 0) return failed(err);
  return {};
}

}  // namespace

Result<void> replace_file_content(int folder_fd, const std::string& name, int file_fd, std::string_view bytes) {
  struct stat st {};
  if (::fstat(file_fd, &st) != 0) return failed(errno);
  if (st.st_nlink == 1) {
    Sibling sibling(folder_fd, name);
    const int err = sibling.create(0600);
    // A folder we may not write still holds a file we may: that one is written in place.
    if (err != 0 && err != EACCES && err != EPERM) return failed(err);
    // Owner before mode: a change of owner clears the set-id bits. Only an
    // owner (and group) we may give the sibling is kept this way.
    if (err == 0 && ::fchown(sibling.fd(), st.st_uid, st.st_gid) == 0) {
      if (::fchmod(sibling.fd(), st.st_mode & 07777) != 0) return failed(errno);
      if (int placed = sibling.place(name, bytes); placed != 0) return failed(placed);
      return {};
    }
  }
  return write_in_place(file_fd, bytes);
}

Result<void> create_file_content(int folder_fd, const std::string& name, std::string_view bytes) {
  Sibling sibling(folder_fd, name);
  if (int err = sibling.create(0666); err != 0) return failed(err);
  if (int placed = sibling.place(name, bytes); placed != 0) return failed(placed);
  return {};
}

}  // namespace vorn
