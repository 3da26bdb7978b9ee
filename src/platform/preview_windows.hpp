#pragma once
// The windows that show a running preview: top-level windows of their own,
// with no road to any command.
#include <string>

#include "core/json.hpp"

namespace vorn {

struct PreviewWindowSpec {
  std::string label;   // "preview-" and 8 characters of the folder id
  std::string url;     // the preview's address
  std::string title;
  std::string origin;  // what the window may navigate within
  int width = 1100;    // logical pixels
  int height = 760;
};

class PreviewWindows {
 public:
  virtual ~PreviewWindows() = default;
  // Opens a window showing the address; its error text when it cannot.
  virtual Result<void> open(const PreviewWindowSpec& spec) = 0;
  // Closes the window of that label, if one is open.
  virtual void close(const std::string& label) = 0;
};

}  // namespace vorn
