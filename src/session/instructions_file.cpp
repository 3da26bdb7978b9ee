#include "core/os_error.hpp"
#include "session/instructions_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <system_error>

#include "core/codec.hpp"
#include "platform/private_files.hpp"

namespace vorn {
namespace {


}  // namespace

void InstructionsFile::release() {
  if (!path_) return;
  std::error_code ignored;
  std::filesystem::remove(*path_, ignored);
  path_.reset();
}

Result<InstructionsFile> write_instructions_file(const std::filesystem::path& folder, std::string_view text) {
  // The cache folder, which this may be the first to make, and the one below it are ours alone.
  auto dir = folder / "instructions";
  if (auto made = make_own_folder(folder, dir); !made) return std::unexpected(made.error());

  const std::string bytes = random_bytes(12);
  const std::string name = hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  auto path = dir / (name + ".md");

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // Owned from here on, so a failed write leaves no file behind.
  InstructionsFile file(path);
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
  return file;
}

}  // namespace vorn
