/*
 * Thin wrappers over POSIX calls that retry on EINTR and report failures either as the errno value
 * or as os_error_text's message with the number appended.
 */
#include "core/os_error.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vorn {

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

int write_all_and_sync(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Returns at once: bytes already written stay written and fsync is not reached.
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

std::expected<std::string, std::string> read_up_to(int fd, std::size_t cap, std::size_t first) {
  std::string bytes;
  // A `first` of 0 becomes 1 so doubling can still grow the buffer; a cap of 0 reads nothing and
  // returns empty.
  bytes.resize(std::min(cap, std::max<std::size_t>(first, 1)));
  std::size_t got = 0;
  while (got < cap) {
    // Doubling is capped: with the default 65536 and a cap of 100000, the buffer goes to 100000,
    // never past it.
    if (got == bytes.size()) bytes.resize(std::min(cap, bytes.size() * 2));
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    // End of file.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace vorn
