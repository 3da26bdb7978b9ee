#pragma once
// The file tree, reading a file's view and guarded writing, inside one working folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

inline constexpr std::size_t kListingCap = 2000;
inline constexpr std::size_t kReadCap = 524'288;
inline constexpr std::size_t kBinaryProbe = 8000;
inline constexpr std::size_t kWriteCap = 2'097'152;

struct FsEntry {
  std::string name;
  std::string path;
  bool dir = false;
  std::uint64_t size = 0;
};

struct FileView {
  std::string path;
  std::uint64_t size = 0;
  bool binary = false;
  bool truncated = false;
  std::optional<std::string> text;
  std::optional<std::string> hash;
};

Json fs_entry_json(const FsEntry& entry);
Json write_file_view_json(const FileView& view);

// One level of a folder inside the working folder, at most kListingCap entries, sorted.
Result<std::vector<FsEntry>> list_folder(const std::filesystem::path& folder, std::string_view relative);

Result<FileView> read_file_view(const std::filesystem::path& folder, std::string_view relative);

// Replaces an existing text file, when its content still hashes to `base` and
// the person may write it. Owner, mode and other names of the file stay
// (`replace_file_content`).
Result<FileView> fs_write_file(const std::filesystem::path& folder, std::string_view relative,
                               std::string_view text, const std::optional<std::string>& base);

}  // namespace vorn
