/*
 * Decides where a preview window may navigate, and limits handing addresses to the system browser
 * to clicks spaced at least kSpacing apart.
 */
#include "workspace/preview_navigation.hpp"

#include "core/url.hpp"

namespace vorn {

PreviewNavigation preview_navigation_policy(std::string_view preview_origin, std::string_view address) {
  auto url = url::parse(address);
  if (!url) return PreviewNavigation::refuse;
  // Addresses without an origin of their own (data:, blob:) serialise it as "null".
  const std::string origin = url->origin();
  if (origin != "null" && origin == preview_origin) return PreviewNavigation::allow;
  if (url->scheme == "about") return PreviewNavigation::allow;
  if (url->scheme == "http" || url->scheme == "https") return PreviewNavigation::to_browser;
  return PreviewNavigation::refuse;
}

bool BrowserHandoffGate::admit(bool user_gesture, std::chrono::steady_clock::time_point now) {
  // Without a gesture nothing is admitted; only admitted calls update last_, e.g. admitted at 0
  // ms, refused at 400 ms, admitted at 1000 ms.
  if (!user_gesture) return false;
  if (last_ && now - *last_ < kSpacing) return false;
  last_ = now;
  return true;
}

}  // namespace vorn
