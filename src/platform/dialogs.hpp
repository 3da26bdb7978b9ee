#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace vorn {

// Native dialogs. Called from worker threads; the shell runs each dialog on
// the GTK thread and hands the answer back. No answer means cancelled; an
// empty path, a place chosen that has no local path.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::filesystem::path> save_file(const std::string& title,
                                                         const std::string& suggested_name) = 0;
};

}  // namespace vorn
