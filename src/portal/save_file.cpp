#include "portal/save_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/os_error.hpp"
#include "platform/file_replace.hpp"
#include "platform/process.hpp"

namespace vorn {
namespace {

// The place that takes the content: where the links lead (a dangling one
// included), so a link the person chose stays a link.
std::filesystem::path through_links(std::filesystem::path place) {
  std::error_code ec;
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(place, ec); ++hops) {
    auto next = std::filesystem::read_symlink(place, ec);
    if (ec) break;
    place = next.is_absolute() ? next : place.parent_path() / next;
  }
  return place;
}

}  // namespace

std::string suggested_save_name(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '\\', '_');
  return out;
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path place = through_links(target);
  UniqueFd folder(::open(place.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(os_error_text(errno));
  const std::string name = place.filename().string();
  // Opening for writing is the access check.
  UniqueFd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file && errno != ENOENT) return std::unexpected(os_error_text(errno));
  if (!file) return create_file_content(folder.get(), name, bytes);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  // A device or pipe is never replaced by a plain file.
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error_text(EINVAL));
  return replace_file_content(folder.get(), name, file.get(), bytes);
}

}  // namespace vorn
