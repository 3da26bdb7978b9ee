#pragma once
#include <filesystem>

namespace vorn {

// Deletes "view" in the cache folder with its contents; every failure is ignored.
void clear_view_folder(const std::filesystem::path& cache_dir);

}  // namespace vorn
