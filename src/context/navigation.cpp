/*
 * Decides what the window "main" may load by parsing the address and checking, in order, the app
 * origin, then live-frame addresses while the flag is on; otherwise web addresses go to the system
 * browser.
 */
#include "context/navigation.hpp"

#include "context/live_frame.hpp"
#include "context/origins.hpp"
#include "core/url.hpp"

namespace vorn {
namespace {

bool app_origin(const url::Url& url) { return url.scheme == kAppScheme && url.host == kAppHost && !url.port; }

bool live_frame_address(const url::Url& url) {
  return url.scheme == kLivePageScheme && url.host == "localhost" && !url.port && url.path == "/" && !url.query &&
         !url.fragment;
}

}  // namespace

bool is_app_origin(std::string_view address) {
  auto url = url::parse(address);
  return url && app_origin(*url);
}

bool main_navigation_policy(std::string_view view_label, std::string_view address,
                            const OpenInBrowser& open_in_browser) {
  // Other windows are not restricted here.
  if (view_label != "main") return true;
  const bool live = live_frame_flag.load();
  auto url = url::parse(address);
  if (url && app_origin(*url)) return true;
  if (live) {
    if (url && live_frame_address(*url)) return true;
    // While live, http(s) addresses are refused without opening the browser.
    return address == "about:blank" || address == "about:srcdoc";
  }
  // The live-page http host is refused without being handed to the browser.
  if (url && (url->scheme == "http" || url->scheme == "https") && url->host != kLivePageHttpHost) {
    if (open_in_browser) open_in_browser(url->href());
    return false;
  }
  return false;
}

}  // namespace vorn
