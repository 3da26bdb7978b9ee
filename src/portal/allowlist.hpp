#pragma once
// The portal paths the front end may reach. Every request whose path comes
// from the front end (or is built from ids it passed) is checked here before
// any token is read or anything is sent.
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

inline constexpr std::string_view kNotAnAllowedAddress = "not an address the app may call";

// The part of the path before the first "?", split at every "/", without the
// empty piece before the leading "/". Other empty pieces are kept.
std::vector<std::string_view> path_segments(std::string_view path);

// "brw_" and 12 lower-case hexadecimal digits.
bool is_browser_session_id(std::string_view text);

// Every segment non-empty and neither "." nor "..".
bool all_plain_segments(const std::vector<std::string_view>& segments);

// The segments after /agents/{id}/proxy/browser: "handovers", or
// "live", a browser session id and one of "rtc", "done", "input", "close".
bool allowed_live_tail(const std::vector<std::string_view>& segments);

// The whole check of a front-end path: its form, then the table and the two
// open families (calls and the assistant proxy).
bool portal_path_allowed(std::string_view path);

}  // namespace vorn
