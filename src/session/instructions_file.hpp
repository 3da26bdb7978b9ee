#pragma once
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace vorn {

// One written instructions file of a running turn. Releasing it (or dropping
// it) deletes the file; errors are ignored.
class InstructionsFile {
 public:
  explicit InstructionsFile(std::filesystem::path path) : path_(std::move(path)) {}
  InstructionsFile(InstructionsFile&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  InstructionsFile& operator=(InstructionsFile&& other) noexcept {
    if (this != &other) {
      release();
      path_ = std::exchange(other.path_, std::nullopt);
    }
    return *this;
  }
  InstructionsFile(const InstructionsFile&) = delete;
  InstructionsFile& operator=(const InstructionsFile&) = delete;
  ~InstructionsFile() { release(); }

  // None once released.
  const std::optional<std::filesystem::path>& path() const { return path_; }
  void release();

 private:
  std::optional<std::filesystem::path> path_;
};

// Writes `text` into a new file "instructions/<24 hex digits>.md" under `folder`.
Result<InstructionsFile> write_instructions_file(const std::filesystem::path& folder, std::string_view text);

}  // namespace vorn
