#pragma once
// Preview windows: top-level windows with a web view of their own web context
// (none of the app's schemes), no script injected and no message handler, so
// nothing in a previewed site can reach a command.
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "platform/opener.hpp"
#include "platform/preview_windows.hpp"

namespace vorn::shell {

class GtkPreviewWindows final : public PreviewWindows {
 public:
  GtkPreviewWindows(std::shared_ptr<Opener> opener, bool console_to_stdout);
  ~GtkPreviewWindows() override;

  // Both run their work on the GTK thread and wait for it.
  Result<void> open(const PreviewWindowSpec& spec) override;
  void close(const std::string& label) override;

  struct Window;  // one open preview window; GTK thread only
  const std::shared_ptr<Opener>& opener() const { return opener_; }
  // Drops the record of a window that is gone (unless another took its label).
  void forget(const std::string& label, const Window* which);

 private:
  Result<void> open_here(const PreviewWindowSpec& spec);
  void close_here(const std::string& label);

  std::shared_ptr<Opener> opener_;
  bool console_to_stdout_;
  WebKitWebContext* web_context_ = nullptr;  // made with the first window
  std::map<std::string, std::unique_ptr<Window>> windows_;
};

}  // namespace vorn::shell
