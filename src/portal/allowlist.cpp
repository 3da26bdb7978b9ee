/*
 * Decides whether a front-end path may be sent. form_is_acceptable first refuses malformed or
 * ambiguous text. The path is then split into segments and accepted if it fits the calls family,
 * the proxy family, or any fixed pattern in kPatterns. Patterns compare segment by segment with
 * equal counts: {id} must pass valid_id, {brw} must pass is_browser_session_id, and every other
 * segment must be identical. The proxy family reuses the public helpers all_plain_segments and
 * allowed_live_tail.
 */
#include "portal/allowlist.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace vorn {
namespace {

// "{id}" and "{brw}" stand for checked segments; every other text is literal.
constexpr std::string_view kId = "{id}";
constexpr std::string_view kBrw = "{brw}";

// Each entry matches only paths with exactly its number of segments, e.g. /apps/{id}/access/{id}
// fits /apps/a1/access/b2 when both ids pass valid_id, but never /apps/a1/access.
constexpr std::array<std::string_view, 55> kPatterns = {
    "/me", "/apps", "/code", "/logout", "/people", "/devices", "/security", "/feedback", "/audit.csv",
    "/organisation",
    "/sso/providers", "/sso/{id}", "/2fa/setup", "/2fa/disable", "/apps/{id}", "/code/{id}", "/oauth/providers",
    "/people/{id}", "/agents/{id}", "/devices/this", "/devices/{id}", "/code-keys/ollama", "/organisation/saml",
    "/organisation/usage",
    "/apps/{id}/links", "/apps/{id}/invites", "/apps/{id}/access", "/apps/{id}/deploy", "/code/{id}/publish",
    "/code/{id}/preview", "/code/{id}/start", "/code/{id}/sleep", "/code/{id}/alive", "/organisation/saml/verify",
    "/agents/{id}/computer", "/agents/{id}/support", "/agents/{id}/avatar", "/agents/{id}/calls",
    "/apps/{id}/access/{id}", "/code/{id}/preview/links", "/code/{id}/preview/invites",
    "/code/{id}/preview/access", "/agents/{id}/computer/reset", "/agents/{id}/avatar/image",
    "/agents/{id}/oauth/app-finish", "/agents/{id}/calls/{id}",
    "/code/{id}/preview/access/{id}", "/agents/{id}/browser/{brw}/ice", "/agents/{id}/oauth/{id}/app-start",
    "/agents/{id}/proxy/browser/handovers", "/agents/{id}/calls/{id}/{id}",
    "/agents/{id}/proxy/browser/live/{brw}/rtc", "/agents/{id}/proxy/browser/live/{brw}/done",
    "/agents/{id}/proxy/browser/live/{brw}/input", "/agents/{id}/proxy/browser/live/{brw}/close",
};

// A placeholder is recognised only as a whole pattern segment; anything else, such as "x{id}", is
// compared literally.
bool segment_matches(std::string_view pattern, std::string_view segment) {
  if (pattern == kId) return valid_id(segment);
  if (pattern == kBrw) return is_browser_session_id(segment);
  return pattern == segment;
}

bool matches_pattern(std::string_view pattern, const std::vector<std::string_view>& segments) {
  auto expected = path_segments(pattern);
  if (expected.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (!segment_matches(expected[i], segments[i])) return false;
  return true;
}

// /agents/{id}/calls and any number of further {id} segments.
bool calls_family(const std::vector<std::string_view>& s) {
  // e.g. /agents/a1/calls/c1/c2/c3 is accepted when a1, c1, c2 and c3 all pass valid_id;
  // /agents/a1/calls alone is accepted too.
  if (s.size() < 3 || s[0] != "agents" || !valid_id(s[1]) || s[2] != "calls") return false;
  return std::all_of(s.begin() + 3, s.end(), [](std::string_view seg) { return valid_id(seg); });
}

bool is_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A server may route "Messages", "messages.json" or "messages:send" to the
// excluded handler: the name in any case, alone or followed by a character
// that is not a letter or digit.
bool names_excluded_handler(std::string_view segment) {
  for (std::string_view name : {std::string_view("messages"), std::string_view("browser")}) {
    // The prefix test ignores case, so "Browser.json" and "MESSAGES:send" are excluded, while
    // "messages2" is not.
    if (starts_with_ci(segment, name) && (segment.size() == name.size() || !is_alphanumeric(segment[name.size()])))
      return true;
  }
  return false;
}

// /agents/{id}/proxy and one or more plain segments; "messages" never, and
// "browser" only in its two fixed forms, exactly so written. No segment may
// carry ";" (path parameters some servers strip before routing).
bool proxy_family(const std::vector<std::string_view>& s) {
  // At least one segment must follow "proxy".
  if (s.size() < 4 || s[0] != "agents" || !valid_id(s[1]) || s[2] != "proxy") return false;
  std::vector<std::string_view> rest(s.begin() + 3, s.end());
  if (!all_plain_segments(rest)) return false;
  if (std::any_of(rest.begin(), rest.end(), [](std::string_view seg) { return seg.find(';') != seg.npos; }))
    return false;
  // Only the exact lower-case "browser" reaches allowed_live_tail; any other casing or a
  // non-alphanumeric suffix falls to names_excluded_handler and is refused.
  if (rest[0] == "browser") return allowed_live_tail(std::vector<std::string_view>(rest.begin() + 1, rest.end()));
  return !names_excluded_handler(rest[0]);
}

bool form_is_acceptable(std::string_view path) {
  if (path.empty() || path.size() > 2000) return false;
  if (path.front() != '/') return false;
  // ".." is refused anywhere, even inside a segment such as "a..b", and "//" would give an empty
  // segment.
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  if (path.find('\\') != std::string_view::npos || path.find('#') != std::string_view::npos) return false;
  // Space, control characters and the C1 range (as UTF-8 code points).
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto byte = static_cast<unsigned char>(path[i]);
    // Bytes below 33 cover space and the control characters.
    if (byte < 33 || byte == 127) return false;
    // In UTF-8, 0xC2 followed by 0x80–0x9F encodes U+0080–U+009F, the C1 controls.
    if (byte == 0xC2 && i + 1 < path.size()) {
      auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  // Percent escapes are refused only before "?", so a path cannot carry an encoded slash while an
  // encoded query stays allowed.
  std::string_view before_query = path.substr(0, path.find('?'));
  return before_query.find('%') == std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> path_segments(std::string_view path) {
  // e.g. "/a//b?x=1" gives "a", "", "b"; "/" gives one empty segment; an empty path gives none.
  std::string_view p = path.substr(0, path.find('?'));
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = p.find('/', start);
    pieces.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  pieces.erase(pieces.begin());
  return pieces;
}

bool is_browser_session_id(std::string_view text) {
  // e.g. "brw_0123456789ab" has 16 characters; upper-case hex digits are refused.
  if (text.size() != 16 || !text.starts_with("brw_")) return false;
  return std::all_of(text.begin() + 4, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool all_plain_segments(const std::vector<std::string_view>& segments) {
  return std::all_of(segments.begin(), segments.end(),
                     [](std::string_view s) { return !s.empty() && s != "." && s != ".."; });
}

bool allowed_live_tail(const std::vector<std::string_view>& s) {
  // An empty list, as after a bare /agents/{id}/proxy/browser, fits neither form and is refused.
  if (s.size() == 1) return s[0] == "handovers";
  if (s.size() != 3 || s[0] != "live" || !is_browser_session_id(s[1])) return false;
  return s[2] == "rtc" || s[2] == "done" || s[2] == "input" || s[2] == "close";
}

bool portal_path_allowed(std::string_view path) {
  // The form check comes first, so the segment checks never see "..", "%" or control characters;
  // the two families are tried before the table.
  if (!form_is_acceptable(path)) return false;
  auto segments = path_segments(path);
  if (calls_family(segments) || proxy_family(segments)) return true;
  return std::any_of(kPatterns.begin(), kPatterns.end(),
                     [&](std::string_view pattern) { return matches_pattern(pattern, segments); });
}

}  // namespace vorn
