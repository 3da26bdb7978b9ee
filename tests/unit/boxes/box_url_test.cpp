/*
 * Table-driven checks of the box helpers: the shape of a project id, which box addresses a server
 * may reach, how request paths split into decoded segments, which method and path pairs the
 * allowlist admits, how API and terminal addresses are built, and how box_call_request turns a
 * BoxReq into a BoxSend or a PortalAnswer refusal. Each table row feeds one call and compares one
 * outcome. The failure message prints the row's input, so a failing row can be found at once.
 * BoxReq::from_json reads requests from JSON, and its error texts are compared exactly.
 */
#include <gtest/gtest.h>

#include "auth/server_tokens.hpp"
#include "boxes/box_send.hpp"
#include "boxes/box_state.hpp"
#include "boxes/box_url.hpp"
#include "core/codec.hpp"

namespace vorn {
namespace {

// Two non-default servers. kCustom is an https server whose boxes may sit on any host of the code-
// or preview- form. kLocal is a plain-http loopback server, and the table accepts http box
// addresses only through it.
constexpr const char* kCustom = "https://vorn.example.org";
constexpr const char* kLocal = "http://127.0.0.1:8080";

// A project id is cp_ followed by exactly ten lowercase hex digits. Nine or eleven digits,
// uppercase hex, an uppercase prefix, a non-hex g and the empty string are all refused.
TEST(BoxUrl, ProjectIds) {
  EXPECT_TRUE(is_project_id("cp_0123456789"));
  EXPECT_TRUE(is_project_id("cp_abcdef0123"));
  for (const char* bad : {"cp_0123456789a", "cp_012345678", "cp_ABCDEF0123", "CP_0123456789", "cp_012345678g", ""})
    EXPECT_FALSE(is_project_id(bad)) << bad;
}

// The default server's one accepted address is built from box_apps_domain(), so this row follows
// whatever domain that returns.
TEST(BoxUrl, CheckBoxUrlTable) {
  const std::string apps = "https://code-0123456789." + std::string(box_apps_domain());
  // Each row gives the address, the kind it is checked against, the server it is reached through,
  // and whether check_box_url should return a value.
  struct Case {
    std::string address;
    BoxUrlKind kind;
    std::string server;
    bool accepted;
  };
  // Accepted https rows share one shape: a code- or preview- label that matches the kind, ten
  // digits after the dash, then at least two more labels with no trailing dot, no user info, no
  // fragment (not even an empty one), and only the default port. For example, :443 passes because
  // parsing drops the default port, while :8443 stays in the address and fails.
  const std::vector<Case> cases = {
      {"https://code-0123456789.box.example.org/", BoxUrlKind::code, kCustom, true},
      {"https://preview-0123456789.box.example.org", BoxUrlKind::preview, kCustom, true},
      {"https://CODE-0123456789.Box.Example.org/", BoxUrlKind::code, kCustom, true},  // lower-cased by parsing
      {"https://code-0123456789.box.example.org:443/", BoxUrlKind::code, kCustom, true},  // default port dropped
      {"https://code-0123456789.box.example.org:8443/", BoxUrlKind::code, kCustom, false},
      {"https://preview-0123456789.box.example.org/", BoxUrlKind::code, kCustom, false},  // wrong kind
      {"https://code-012345678.box.example.org/", BoxUrlKind::code, kCustom, false},      // 9 digits
      {"https://code-0123456789a.box.example.org/", BoxUrlKind::code, kCustom, false},    // 11
      {"https://code-012345678g.box.example.org/", BoxUrlKind::code, kCustom, false},
      {"https://code0123456789.box.example.org/", BoxUrlKind::code, kCustom, false},      // no dash
      {"https://code-0123456789/", BoxUrlKind::code, kCustom, false},                     // no dot
      {"https://code-0123456789.box/", BoxUrlKind::code, kCustom, false},                 // single-label rest
      {"https://code-0123456789.box.example.org./", BoxUrlKind::code, kCustom, false},    // rest ends with "."
      {"https://user@code-0123456789.box.example.org/", BoxUrlKind::code, kCustom, false},
      {"https://code-0123456789.box.example.org/#x", BoxUrlKind::code, kCustom, false},
      {"https://code-0123456789.box.example.org/#", BoxUrlKind::code, kCustom, false},
      {"https://1.2.3.4/", BoxUrlKind::code, kCustom, false},
      {"ftp://code-0123456789.box.example.org/", BoxUrlKind::code, kCustom, false},
      {"not a url", BoxUrlKind::code, kCustom, false},
      // The default server's boxes live only under its apps domain.
      {apps, BoxUrlKind::code, std::string(default_server()), true},
      {"https://code-0123456789.box.example.org/", BoxUrlKind::code, std::string(default_server()), false},
      // Plain http only on this computer and only through a plain-http server.
      {"http://localhost:4096/", BoxUrlKind::code, kLocal, true},
      {"http://127.0.0.1:4097", BoxUrlKind::preview, kLocal, true},
      {"http://127.5.6.7/", BoxUrlKind::code, kLocal, true},
      {"http://[::1]:5000/", BoxUrlKind::code, kLocal, true},
      {"http://localhost:4096/", BoxUrlKind::code, kCustom, false},
      {"http://10.0.0.1:4096/", BoxUrlKind::code, kLocal, false},
      {"http://code-0123456789.box.example.org/", BoxUrlKind::code, kLocal, false},
  };
  // Only has_value() is compared, so the contents of an accepted result are not checked here.
  for (const auto& c : cases)
    EXPECT_EQ(check_box_url(c.address, c.kind, c.server).has_value(), c.accepted) << c.address << " via " << c.server;
}

// split_box_path drops the leading slash and the query, percent-decodes each segment once and
// returns the segments, or nullopt. A plus stays a plus. Segments that decode to a slash,
// backslash, . or .., a C0, DEL or C1 control character, or invalid UTF-8 are refused. So are
// empty segments, raw spaces, backslashes or #, paths that are not /api/ plus at least one
// segment, and paths over 4000 bytes. The query is still checked: a..b passes, but empty or ..
// parts, encoded or not, are refused.
TEST(BoxUrl, SplitBoxPathTable) {
  struct Case {
    std::string path;
    std::optional<std::vector<std::string>> segments;
  };
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"/api/fs/read/src/index.js", V{"api", "fs", "read", "src", "index.js"}},
      {"/api/fs/read/a%20b", V{"api", "fs", "read", "a b"}},
      {"/api/fs/read/a+b", V{"api", "fs", "read", "a+b"}},
      {"/api/fs/list?path=src/index.js", V{"api", "fs", "list"}},
      {"/api/fs/list?path=a..b", V{"api", "fs", "list"}},
      {"/api/fs/list?", V{"api", "fs", "list"}},
      {"/api/fs/read/..%2Fsecret", std::nullopt},  // decoded "/"
      {"/api/fs/read/%2e%2e", std::nullopt},       // decoded ".."
      {"/api/fs/read/..", std::nullopt},
      {"/api/fs/read/.", std::nullopt},
      {"/api/fs/read/a%252Fb", std::nullopt},  // encoded twice
      {"/api/fs/read/a%00b", std::nullopt},    // decoded control character
      {"/api/fs/read/a%5Cb", std::nullopt},    // decoded backslash
      {"/api/fs/read/%ff", std::nullopt},      // not UTF-8
      {"/api/fs/read/src/", std::nullopt},     // trailing "/"
      {"/api/fs/read/src//index.js", std::nullopt},
      {"/api/fs/list?path=a//b", std::nullopt},
      {"/api/fs/list?path=../x", std::nullopt},
      {"/api/fs/list?path=..%2Fx", std::nullopt},
      {"/api/fs/list?a=b&..=c", std::nullopt},
      {"/api/fs/list?path=%00", std::nullopt},
      {"/api/fs/read/a b", std::nullopt},
      {"/api/fs/read/a\\b", std::nullopt},
      {"/api/fs/read/a#b", std::nullopt},
      {"/api/fs/read/a\x7f", std::nullopt},
      {"/api/fs/read/a\xc2\x85", std::nullopt},  // C1 control
      {"/api", std::nullopt},
      {"/apix/fs", std::nullopt},
      {"/api/" + std::string(3996, 'a'), std::nullopt},  // 4001 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(split_box_path(c.path), c.segments) << c.path;
  // The limit is inclusive. /api/ is 5 bytes, so 3995 letters make exactly 4000 bytes and pass,
  // while the 3996-letter row above makes 4001 bytes and is refused.
  EXPECT_TRUE(split_box_path("/api/" + std::string(3995, 'a')));  // 4000 bytes
}

// box_call_allowed judges the method together with the already split segments. Session and
// permission ids must keep their ses_ or per_ form, since ses:1, per:2 and x are refused. File
// reads need a path after read. pty and event are never admitted through this call.
TEST(BoxUrl, AllowlistTable) {
  struct Case {
    const char* method;
    const char* path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/session", true},
      {"POST", "/api/session", true},
      {"PUT", "/api/session", false},
      {"GET", "/api/session/ses_1/message", true},
      {"POST", "/api/session/ses_1/message", false},
      {"GET", "/api/session/ses:1/message", false},
      {"POST", "/api/session/ses_1/prompt", true},
      {"GET", "/api/session/x/prompt", false},
      {"POST", "/api/session/ses_1/agent", true},
      {"POST", "/api/session/ses_1/interrupt", true},
      {"POST", "/api/session/ses_1/revert/stage", true},
      {"POST", "/api/session/ses_1/revert/commit", true},
      {"POST", "/api/session/ses_1/revert", false},
      {"POST", "/api/session/ses_1/permission/per_2/reply", true},
      {"POST", "/api/session/ses_1/permission/per:2/reply", false},
      {"GET", "/api/fs/list", true},
      {"GET", "/api/fs/read", false},
      {"GET", "/api/fs/read/src/index.js", true},
      {"POST", "/api/fs/read/src/index.js", false},
      {"POST", "/api/experimental/fs/write", true},
      {"GET", "/api/experimental/fs/write", false},
      {"GET", "/api/pty", false},
      {"POST", "/api/event", false},
  };
  // Each path is split first, and ASSERT stops the test if one does not split, so every row must
  // hold a path that split_box_path accepts.
  for (const auto& c : cases) {
    auto segments = split_box_path(c.path);
    ASSERT_TRUE(segments) << c.path;
    EXPECT_EQ(box_call_allowed(c.method, *segments), c.allowed) << c.method << " " << c.path;
  }
}

// box_api_url joins the origin and the path without re-encoding, so percent escapes and | are kept
// as written. A path that URL parsing would alter, such as raw UTF-8 bytes or braces, gives
// nullopt rather than a changed address. So does an origin that does not parse.
TEST(BoxUrl, ApiAddressKeepsThePathAsWritten) {
  EXPECT_EQ(box_api_url("http://127.0.0.1:4096", "/api/fs/read/a%20b?path=src/a.js"),
            "http://127.0.0.1:4096/api/fs/read/a%20b?path=src/a.js");
  EXPECT_EQ(box_api_url("https://code-0123456789.box.example.org", "/api/event"),
            "https://code-0123456789.box.example.org/api/event");
  EXPECT_EQ(box_api_url("http://127.0.0.1:4096", "/api/fs/read/%C3%A9"), "http://127.0.0.1:4096/api/fs/read/%C3%A9");
  // A raw non-ASCII letter would be percent-encoded by parsing: refused.
  EXPECT_EQ(box_api_url("http://127.0.0.1:4096", "/api/fs/read/\xc3\xa9"), std::nullopt);
  EXPECT_EQ(box_api_url("http://127.0.0.1:4096", "/api/fs/read/a|b"), "http://127.0.0.1:4096/api/fs/read/a|b");
  EXPECT_EQ(box_api_url("http://127.0.0.1:4096", "/api/fs/read/{x}"), std::nullopt);
  EXPECT_EQ(box_api_url("not an origin", "/api/event"), std::nullopt);
}

// box_pty_ws_url maps https to wss and http to ws, builds /api/pty/<id>/connect and form-encodes
// the ticket, so a b&c becomes a+b%26c. A pty id with a space, or an origin of another scheme,
// gives nullopt.
TEST(BoxUrl, TerminalAddress) {
  EXPECT_EQ(box_pty_ws_url("https://code-0123456789.box.example.org", "pty_1", "a b&c"),
            "wss://code-0123456789.box.example.org/api/pty/pty_1/connect?ticket=a+b%26c");
  EXPECT_EQ(box_pty_ws_url("http://127.0.0.1:4096", "pty_1", "t"), "ws://127.0.0.1:4096/api/pty/pty_1/connect?ticket=t");
  EXPECT_EQ(box_pty_ws_url("http://127.0.0.1:4096", "pty 1", "t"), std::nullopt);
  EXPECT_EQ(box_pty_ws_url("ftp://127.0.0.1:4096", "pty_1", "t"), std::nullopt);
}

// Three different failures give the same 403 body marked as coming from the box. The rows are a
// nine-digit project id, a PUT the allowlist lacks, and a path whose trailing slash keeps it from
// splitting.
TEST(BoxCall, RequestChecksAndBody) {
  // req unwraps with value(), so a row whose JSON cannot be read throws before reaching
  // box_call_request.
  auto req = [](Json fields) { return BoxReq::from_json(fields).value(); };
  auto refused = [](const std::expected<BoxSend, PortalAnswer>& r) {
    return r ? std::string("accepted") : r.error().to_json().dump();
  };
  const std::string not_allowed = R"({"status":403,"detail":"The app can’t ask the project that.","data":{"from":"box"}})";
  EXPECT_EQ(refused(box_call_request("cp_012345678", req({{"method", "GET"}, {"path", "/api/fs/list"}}), {})), not_allowed);
  EXPECT_EQ(refused(box_call_request("cp_0123456789", req({{"method", "PUT"}, {"path", "/api/session"}}), {})), not_allowed);
  EXPECT_EQ(refused(box_call_request("cp_0123456789", req({{"method", "GET"}, {"path", "/api/fs/read/src/"}}), {})), not_allowed);

  // The method is upper-cased, so get passes as GET. The third argument is a requested timeout in
  // milliseconds, and an empty one gives 30000 ms.
  auto get = box_call_request("cp_0123456789", req({{"method", "get"}, {"path", "/api/fs/list"}}), {});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->method, "GET");
  EXPECT_EQ(get->timeout, std::chrono::milliseconds(30000));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(get->body));
  // Requested timeouts are clamped to 1000 to 300000 ms: 500 rises to 1000, and 600000 falls to
  // 300000.
  EXPECT_EQ(box_call_request("cp_0123456789", req({{"method", "GET"}, {"path", "/api/fs/list"}}), 500)->timeout,
            std::chrono::milliseconds(1000));
  EXPECT_EQ(box_call_request("cp_0123456789", req({{"method", "GET"}, {"path", "/api/fs/list"}}), 600000)->timeout,
            std::chrono::milliseconds(300000));

  // Raw bytes win over a JSON body.
  auto write = box_call_request(
      "cp_0123456789",
      req({{"method", "POST"}, {"path", "/api/experimental/fs/write"}, {"body", {{"a", 1}}}, {"raw_b64", "aGk="}}), {});
  ASSERT_TRUE(write);
  ASSERT_TRUE(std::holds_alternative<BoxBytes>(write->body));
  EXPECT_EQ(std::get<BoxBytes>(write->body).bytes, "hi");
  // The same upload with its padding cut off is refused with 400, so unpadded base64 is not read
  // here.
  EXPECT_EQ(refused(box_call_request("cp_0123456789",
                                     req({{"method", "POST"}, {"path", "/api/experimental/fs/write"}, {"raw_b64", "aGk"}}), {})),
            R"({"status":400,"detail":"That file couldn’t be read.","data":{"from":"box"}})");
}

// The limit counts decoded bytes. A file of exactly kBoxUploadLimit bytes passes, and one byte
// more gives 413 with the size named in the detail.
TEST(BoxCall, UploadLimitIsOneHundredMebibytes) {
  auto send = [](std::size_t size) {
    BoxReq req{.method = "POST", .path = "/api/experimental/fs/write", .raw_b64 = std::string()};
    req.raw_b64 = base64_encode(std::string(size, 'x'));
    return box_call_request("cp_0123456789", req, {});
  };
  EXPECT_TRUE(send(kBoxUploadLimit));
  auto over = send(kBoxUploadLimit + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status, 413);
  EXPECT_EQ(over.error().detail, "That file is larger than 100 MB.");
}

// With as_text false, an empty body becomes null, JSON text is parsed with surrounding whitespace
// ignored, and any other text stays a string. With as_text true, the body stays a string even when
// it is JSON. An invalid byte such as 0xff is replaced by U+FFFD.
TEST(BoxCall, AnswerForms) {
  EXPECT_EQ(box_call_answer("", false), Json(nullptr));
  EXPECT_EQ(box_call_answer("", true), Json(""));
  EXPECT_EQ(box_call_answer(" {\"a\":1} \n", false), Json({{"a", 1}}));
  EXPECT_EQ(box_call_answer("{\"a\":1}", true), Json("{\"a\":1}"));
  EXPECT_EQ(box_call_answer("hello", false), Json("hello"));
  EXPECT_EQ(box_call_answer("a\xff", false), Json("a\xef\xbf\xbd"));
}

// from_json reports errors as text naming the missing field or the wrong type. A null body counts
// as absent, unknown keys such as extra are ignored, and as_text defaults to false.
TEST(BoxCall, ReqReader) {
  EXPECT_EQ(BoxReq::from_json({{"path", "/api/session"}}).error(), "missing field `method`");
  EXPECT_EQ(BoxReq::from_json({{"method", "GET"}, {"path", "/api/session"}, {"as_text", "yes"}}).error(),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(BoxReq::from_json(Json::array()).error(), "invalid type: a sequence, expected struct BoxReq");
  auto req = BoxReq::from_json({{"method", "GET"}, {"path", "/api/session"}, {"body", nullptr}, {"extra", 1}});
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->body);
  EXPECT_FALSE(req->as_text);
}

}  // namespace
}  // namespace vorn
