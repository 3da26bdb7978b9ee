/*
 * Deletes the cache's "view" subtree and discards the error code.
 */
#include "net/view_folder.hpp"

#include <system_error>

namespace vorn {

void clear_view_folder(const std::filesystem::path& cache_dir) {
  std::error_code ignored;
  std::filesystem::remove_all(cache_dir / "view", ignored);
}

}  // namespace vorn
