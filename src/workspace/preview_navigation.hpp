#pragma once
// Where a preview window may go: its own origin and about: pages stay in the
// window; web addresses elsewhere go to the system browser; nothing else.
#include <chrono>
#include <optional>
#include <string_view>

namespace vorn {

enum class PreviewNavigation { allow, to_browser, refuse };

// `preview_origin` is "http://127.0.0.1:<port>".
PreviewNavigation preview_navigation_policy(std::string_view preview_origin, std::string_view address);

// The site in a preview is outside input: only a person's click hands an
// address to the system browser, and at most one a second, so a page's
// script cannot open tabs on its own.
class BrowserHandoffGate {
 public:
  static constexpr std::chrono::milliseconds kSpacing{1000};
  bool admit(bool user_gesture, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace vorn
