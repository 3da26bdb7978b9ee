#pragma once
// What the window "main" may show: the app's own pages, the live-page frame
// while live pages are on; ordinary web addresses go to the system browser.
#include <functional>
#include <string_view>

namespace vorn {

using OpenInBrowser = std::function<void(std::string_view url)>;

// True to let the navigation go ahead. `open_in_browser` is called for an
// http(s) address that the window refuses while live pages are off.
bool main_navigation_policy(std::string_view view_label, std::string_view address,
                            const OpenInBrowser& open_in_browser);

// The app's own origin: our scheme on the host "localhost".
bool is_app_origin(std::string_view address);

}  // namespace vorn
