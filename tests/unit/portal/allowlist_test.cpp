/*
 * Checks portal_path_allowed, which decides which portal API paths may be requested, and its
 * helpers path_segments, all_plain_segments and is_browser_session_id. One table of hand-written
 * cases covers literal paths, the length limit, query rules, id segments, and the calls and proxy
 * families. A second test rebuilds every row of the allowlist from its pattern and fills the
 * placeholders. It checks that each id position and each browser id is validated on its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "portal/allowlist.hpp"

namespace vorn {
namespace {

// A path that belongs to the proxy family, padded to exactly `length` bytes.
std::string proxy_path_of_length(std::size_t length) {
  // This pads with "ab/" while more than one byte is missing and with "c" at the end, and resize
  // cuts to the exact length. A trailing slash becomes 'z', because an empty last segment would be
  // refused for that reason instead of for its length. Example: length 20 gives the 17-byte prefix
  // plus "ab/", which is 20, and the final '/' becomes 'z'.
  std::string path = "/agents/a1/proxy/";
  while (path.size() < length) path += (length - path.size() > 1 ? "ab/" : "c");
  path.resize(length);
  if (path.back() == '/') path.back() = 'z';
  return path;
}

TEST(PortalAllowlist, AcceptsTheTableAndFamiliesAndRefusesEverythingElse) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // A browser session id is "brw_" followed by exactly twelve lower-case hex digits, as
  // BrowserSessionIds below confirms.
  const std::string brw = "brw_0123456789ab";
  // 2000 bytes is the largest accepted length. In the proxy family, "messages" and "browser" are
  // refused in any letter case, or when ';', '.', ':' or '-' follows them. Longer names that
  // merely begin with them still pass.
  const Case cases[] = {
      // Exact literals, letter case and stray slashes.
      {"/me", true},
      {"/organisation/saml/verify", true},
      {"/audit.csv", true},
      {"/Me", false},
      {"/me/", false},
      {"/", false},
      {"", false},
      {"me", false},
      {"/unknown", false},
      // Length limit.
      {proxy_path_of_length(2000), true},
      {proxy_path_of_length(2001), false},
      // Queries: "%" only after "?"; ".." and "//" refused even there.
      {"/me?q=a%20b", true},
      {"/m%65", false},
      {"/me?x=..", false},
      {"/me?next=//x", false},
      {"/me?a=b#frag", false},
      {"/me?a b", false},
      {"/me?a\tb", false},
      {"/apps\\a1", false},
      {"/me?a=\x7f", false},
      {"/me?a=\xc2\x85", false},     // U+0085, a C1 control
      {"/me?a=\xc3\xa9", true},      // é is fine
      // {id} segments, each position checked.
      {"/devices/this", true},
      {"/devices/d-1.x", true},
      {"/devices/" + std::string(80, 'd'), true},
      {"/devices/" + std::string(81, 'd'), false},
      {"/apps/a1/access/a2", true},
      {"/apps/a1/access/a!2", false},
      {"/apps/a!1/access/a2", false},
      {"/apps/a1/access/a2/x", false},
      {"/code/p1/preview/access/u1", true},
      {"/agents/a1/oauth/google/app-start", true},
      {"/agents/a1/browser/" + brw + "/ice", true},
      {"/agents/a1/browser/brw_0123456789AB/ice", false},
      // Calls family: any number of {id} segments.
      {"/agents/a1/calls", true},
      {"/agents/a1/calls/c1/x2/y3", true},
      {"/agents/a1/calls/c1/x2/y3/z4/w5", true},
      {"/agents/a1/calls/c1/a!b", false},
      // Proxy family.
      {"/agents/a1/proxy/chat", true},
      {"/agents/a1/proxy/voice/chat", true},
      {"/agents/a1/proxy", false},
      {"/agents/a1/proxy/", false},
      {"/agents/a1/proxy/messages", false},
      {"/agents/a1/proxy/messages/x", false},
      {"/agents/a1/proxy/browser", false},
      {"/agents/a1/proxy/x/./y", false},
      {"/agents/a1/proxy/browser/handovers", true},
      {"/agents/a1/proxy/browser/live/" + brw + "/rtc", true},
      {"/agents/a1/proxy/browser/live/" + brw + "/done", true},
      {"/agents/a1/proxy/browser/live/" + brw + "/input", true},
      {"/agents/a1/proxy/browser/live/" + brw + "/close", true},
      {"/agents/a1/proxy/browser/live/" + brw + "/open", false},
      {"/agents/a1/proxy/browser/live/" + brw, false},
      {"/agents/a1/proxy/browser/live/brw_0123456789AB/rtc", false},
      {"/agents/a1/proxy/browser/live/brw_0123456789a/rtc", false},
      {"/agents/a1/proxy/browser/live/brw_0123456789abc/rtc", false},
      {"/agents/a!1/proxy/chat", false},
      // Excluded names in another case or followed by a separator, and path parameters.
      {"/agents/a1/proxy/Messages", false},
      {"/agents/a1/proxy/MESSAGES/x", false},
      {"/agents/a1/proxy/messages;x", false},
      {"/agents/a1/proxy/messages.json", false},
      {"/agents/a1/proxy/messages:send", false},
      {"/agents/a1/proxy/messages-x", false},
      {"/agents/a1/proxy/Browser/evil", false},
      {"/agents/a1/proxy/Browser/handovers", false},
      {"/agents/a1/proxy/browser;x/evil", false},
      {"/agents/a1/proxy/browser.x/live", false},
      {"/agents/a1/proxy/chat;jsessionid=1", false},
      {"/agents/a1/proxy/chat/x;y", false},
      {"/agents/a1/proxy/messagesettings", true},
      {"/agents/a1/proxy/browsers", true},
      {"/agents/a1/proxy/chat/messages", true},
      // The access switches the program sends itself.
      {"/agents/a1/mac-files", false},
      {"/agents/a1/mac-browser", false},
      // Six segments, and eight or more, outside the families.
      {"/code/p1/preview/access/u1/x", false},
      {"/apps/a1/access/a2/b/c/d/e", false},
  };
  for (const auto& c : cases) {
    // The trace is cut to 120 characters so the 2000-byte paths do not flood the failure output.
    SCOPED_TRACE(c.path.substr(0, 120));
    EXPECT_EQ(portal_path_allowed(c.path), c.allowed);
  }
}

std::string fill(std::string pattern, std::string_view id, std::string_view brw) {
  // Every {id} becomes id and every {brw} becomes brw. Each search restarts from the start of the
  // string, so a pattern with several {id} gets the same value in each place.
  for (auto [mark, with] : {std::pair<std::string_view, std::string_view>{"{id}", id}, {"{brw}", brw}})
    for (auto at = pattern.find(mark); at != std::string::npos; at = pattern.find(mark))
      pattern.replace(at, mark.size(), with);
  return pattern;
}

TEST(PortalAllowlist, EveryRowOfTheTablePassesAndEachOfItsIdsIsChecked) {
  const char* rows[] = {"/me", "/apps", "/code", "/logout", "/people", "/devices", "/security", "/feedback", "/audit.csv", "/organisation", "/sso/providers", "/sso/{id}", "/2fa/setup", "/2fa/disable", "/apps/{id}", "/code/{id}", "/oauth/providers", "/people/{id}", "/agents/{id}", "/devices/this", "/devices/{id}", "/code-keys/ollama", "/organisation/saml", "/organisation/usage", "/apps/{id}/links", "/apps/{id}/invites", "/apps/{id}/access", "/apps/{id}/deploy", "/code/{id}/publish", "/code/{id}/preview", "/code/{id}/start", "/code/{id}/sleep", "/code/{id}/alive", "/organisation/saml/verify", "/agents/{id}/computer", "/agents/{id}/support", "/agents/{id}/avatar", "/agents/{id}/calls", "/apps/{id}/access/{id}", "/code/{id}/preview/links", "/code/{id}/preview/invites", "/code/{id}/preview/access", "/agents/{id}/computer/reset", "/agents/{id}/avatar/image", "/agents/{id}/oauth/app-finish", "/agents/{id}/calls/{id}", "/code/{id}/preview/access/{id}", "/agents/{id}/browser/{brw}/ice", "/agents/{id}/oauth/{id}/app-start", "/agents/{id}/proxy/browser/handovers", "/agents/{id}/calls/{id}/{id}", "/agents/{id}/proxy/browser/live/{brw}/rtc", "/agents/{id}/proxy/browser/live/{brw}/done", "/agents/{id}/proxy/browser/live/{brw}/input", "/agents/{id}/proxy/browser/live/{brw}/close"};
  for (std::string pattern : rows) {
    SCOPED_TRACE(pattern);
    // The id "x-1.y_2" shows that dashes, dots and underscores are allowed inside an id.
    EXPECT_TRUE(portal_path_allowed(fill(pattern, "x-1.y_2", "brw_00ff00ff00ff")));
    // One extra segment that is no id and no literal leaves the table.
    EXPECT_FALSE(portal_path_allowed(fill(pattern, "x1", "brw_00ff00ff00ff") + "/x!"));
    // Every {id} position is checked, one at a time.
    for (auto at = pattern.find("{id}"); at != std::string::npos; at = pattern.find("{id}", at + 1)) {
      std::string one_bad = pattern;
      one_bad.replace(at, 4, "x!");
      EXPECT_FALSE(portal_path_allowed(fill(one_bad, "x1", "brw_00ff00ff00ff"))) << one_bad;
    }
    if (pattern.find("{brw}") != std::string::npos) {
      // One upper-case hex digit at the very end is enough to refuse the path.
      EXPECT_FALSE(portal_path_allowed(fill(pattern, "x1", "brw_00ff00ff00fF")));
    }
  }
}

TEST(PortalAllowlist, SegmentsKeepEmptyPiecesAfterTheLeadingSlash) {
  using V = std::vector<std::string_view>;
  // path_segments drops the leading slash and everything from '?' on. It keeps empty pieces, so a
  // trailing slash becomes an empty segment, which all_plain_segments then refuses, just as it
  // refuses "..".
  EXPECT_EQ(path_segments("/a/b?c/d"), (V{"a", "b"}));
  EXPECT_EQ(path_segments("/a/"), (V{"a", ""}));
  EXPECT_EQ(path_segments("/"), (V{""}));
  EXPECT_FALSE(all_plain_segments({"a", ""}));
  EXPECT_FALSE(all_plain_segments({".."}));
  EXPECT_TRUE(all_plain_segments({"a", "b.c"}));
}

TEST(PortalAllowlist, BrowserSessionIds) {
  EXPECT_TRUE(is_browser_session_id("brw_0123456789ab"));
  EXPECT_FALSE(is_browser_session_id("brw_0123456789aB"));
  EXPECT_FALSE(is_browser_session_id("brx_0123456789ab"));
  EXPECT_FALSE(is_browser_session_id("brw_0123456789ag"));
  EXPECT_FALSE(is_browser_session_id("brw_0123456789abc"));
}

}  // namespace
}  // namespace vorn
