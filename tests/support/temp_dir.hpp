/*
 * Gives each test a private scratch folder that lives as long as its TempDir, plus helpers to
 * write, read and list files in it. TempDir owns the folder and deletes the whole tree when
 * destroyed, so copying is forbidden and only one object ever removes it.
 */
#pragma once
// A scratch folder for one test, removed with everything in it afterwards.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view stem = "vorn-test") {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    // mkdtemp fills in the six X's in templ in place and creates the folder; canonical resolves
    // any symlinks in the temp root, so path() is absolute with none left in it.
    path_ = std::filesystem::canonical(::mkdtemp(templ.data()));
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are added back first so remove_all can enter and delete folders a test
    // made unreadable or unwritable; both calls report into ec, so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  // Missing parent folders are made first, so one call can write a file at any depth under the
  // scratch root.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vorn::testing
