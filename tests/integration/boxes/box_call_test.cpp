/*
 * Tests box_call, which forwards a request given as method, path and an optional body to a
 * project's box and answers with JSON, text or null depending on what comes back. Refusals come
 * back as box_failure texts with a status and a detail. Each test first calls serve_local_box so
 * the box is served by the same fake server, then sets answers on box paths and looks at the
 * recorded requests, where portal paths are the box's connect calls and the rest are box calls. A
 * session made by connecting is reused across calls, until two 401s in a row drop it.
 */
#include "box_fixture.hpp"
#include "boxes/box_send.hpp"

namespace vorn::test {
namespace {

using std::chrono::milliseconds;

class BoxCallTest : public BoxTest {
 protected:
  // Every call goes to the fixture's kPid; timeoutMs is added only when given, so otherwise the
  // default applies.
  CommandResult box_call(Json req, std::optional<int> timeout_ms = std::nullopt) {
    Json args = {{"pid", kPid}, {"req", std::move(req)}};
    if (timeout_ms) args["timeoutMs"] = *timeout_ms;
    return call("box_call", std::move(args));
  }
  static Json get(const std::string& path) { return {{"method", "GET"}, {"path", path}}; }
};

TEST_F(BoxCallTest, SendsWithTheBoxTokenAndAnswersByBody) {
  serve_local_box();
  CannedAnswer text{.status = 200, .headers = {{"content-type", "application/json"}}, .body = "plain words"};
  server.on("GET", "/api/fs/list", {FakeVornServer::reply(200, {{"files", {"a"}}})});
  server.on("GET", "/api/fs/read/*", {text});
  server.on("POST", "/api/session/ses_1/interrupt", {CannedAnswer{.status = 204}});

  // Lower-case "get" is accepted, and the query is split off the path before sending.
  auto listed = box_call({{"method", "get"}, {"path", "/api/fs/list?path=src"}});
  ASSERT_TRUE(listed) << rejected(listed);
  EXPECT_EQ(listed->dump(), R"({"files":["a"]})");
  // "plain words" is not valid JSON even though its type says JSON, so it comes back as a string.
  EXPECT_EQ(box_call(get("/api/fs/read/a%20b")).value(), Json("plain words"));
  EXPECT_EQ(box_call({{"method", "POST"}, {"path", "/api/session/ses_1/interrupt"}}).value(), Json(nullptr));
  // A 204 gives null, or "" when as_text asks for text.
  EXPECT_EQ(box_call({{"method", "POST"}, {"path", "/api/session/ses_1/interrupt"}, {"as_text", true}}).value(), Json(""));

  std::vector<RecordedRequest> box_requests;
  // Only non-portal requests are the ones sent to the box.
  for (auto& r : server.requests())
    if (!r.path.starts_with("/api/portal/")) box_requests.push_back(r);
  ASSERT_EQ(box_requests.size(), 4u);
  EXPECT_EQ(box_requests[0].method, "GET");
  EXPECT_EQ(box_requests[0].query, "path=src");
  EXPECT_EQ(box_requests[0].header("authorization"), "Bearer box-1");
  EXPECT_EQ(box_requests[0].header("accept"), "application/json");
  EXPECT_FALSE(box_requests[0].header("x-opencode-ticket"));
  EXPECT_EQ(box_requests[1].path, "/api/fs/read/a%20b");
  EXPECT_EQ(server.count("POST", connect_path(kPid)), 1u);  // one session for all four
}

// A JSON body goes out as application/json; when raw_b64 is given as well, the decoded bytes are
// sent as application/octet-stream in its place.
TEST_F(BoxCallTest, BodiesGoAsJsonOrRawBytes) {
  serve_local_box();
  server.on("POST", "/api/experimental/fs/write", {CannedAnswer{.status = 204}});
  ASSERT_TRUE(box_call({{"method", "POST"}, {"path", "/api/experimental/fs/write"}, {"body", {{"path", "a"}}}}));
  ASSERT_TRUE(box_call({{"method", "POST"},
                        {"path", "/api/experimental/fs/write"},
                        {"body", {{"path", "a"}}},
                        {"raw_b64", "AAEC/w=="}}));
  auto sent = server.requests();
  // The two writes are the second and third requests recorded.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[1].header("content-type"), "application/json");
  EXPECT_EQ(sent[1].body, R"({"path":"a"})");
  EXPECT_EQ(sent[2].header("content-type"), "application/octet-stream");
  EXPECT_EQ(sent[2].body, std::string("\x00\x01\x02\xff", 4));
}

// Refused before anything is sent: a malformed pid, PUT on /api/session, an encoded "../", a
// non-ASCII path, and a call from the preview window; at the end only portal paths have been
// recorded.
TEST_F(BoxCallTest, RefusedRequestsReachNeitherServerNorBox) {
  serve_local_box();
  const std::string not_allowed = box_failure(403, "The app can’t ask the project that.");
  EXPECT_EQ(rejected(call("box_call", {{"pid", "cp_012345678"}, {"req", get("/api/fs/list")}})), not_allowed);
  EXPECT_EQ(rejected(box_call({{"method", "PUT"}, {"path", "/api/session"}})), not_allowed);
  EXPECT_EQ(rejected(box_call(get("/api/fs/read/..%2Fsecret"))), not_allowed);
  // Passes the path checks, but URL parsing would change it.
  EXPECT_EQ(rejected(box_call(get("/api/fs/read/\xc3\xa9"))), not_allowed);
  EXPECT_EQ(rejected(call("box_call", {{"pid", kPid}, {"req", get("/api/fs/list")}}, "preview-1")),
            R"({"status":403,"detail":"not allowed from this window"})");
  auto unreadable = call("box_call", {{"pid", kPid}, {"req", {{"path", "/api/fs/list"}}}});
  // A missing method fails when the arguments are read, with a plain error naming field and
  // command rather than a box_failure.
  EXPECT_EQ(unreadable.error().message(), "invalid args `req` for command `box_call`: missing field `method`");
  for (const auto& r : server.requests()) EXPECT_TRUE(r.path.starts_with("/api/portal/")) << r.path;
}

// The first 401 costs one fresh session and the retry succeeds, so two connects; a second 401 with
// the fresh session gives the expiry failure and empties the sessions, so the next call connects a
// fourth time.
TEST_F(BoxCallTest, ABox401CostsOneFreshSessionAndTwoForgetIt) {
  serve_local_box();
  server.on("GET", "/api/session", {CannedAnswer{.status = 401}, FakeVornServer::reply(200, Json::array())});
  auto r = box_call(get("/api/session"));
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(server.count("POST", connect_path(kPid)), 2u);

  server.on("GET", "/api/session", {CannedAnswer{.status = 401}});
  EXPECT_EQ(rejected(box_call(get("/api/session"))),
            box_failure(401, "The connection to the project expired. Open the project again."));
  EXPECT_EQ(server.count("POST", connect_path(kPid)), 3u);
  {
    // The sessions are shared state, so they are read under their own mutex.
    std::lock_guard lock(st->boxes->sessions_mutex);
    EXPECT_TRUE(st->boxes->sessions.empty());
  }
  server.on("GET", "/api/session", {FakeVornServer::reply(200, Json::array())});
  ASSERT_TRUE(box_call(get("/api/session")));
  EXPECT_EQ(server.count("POST", connect_path(kPid)), 4u);
}

// A 500 and a 302 both come back as refusals showing the status; the 302 is not followed, so the
// only GET of /api/session is the 500 call's.
TEST_F(BoxCallTest, OtherStatusesAndRedirectsAreRefusals) {
  serve_local_box();
  server.on("GET", "/api/session", {FakeVornServer::reply(500, {{"detail", "boom"}})});
  server.on("GET", "/api/fs/list", {CannedAnswer{.status = 302, .headers = {{"location", "/api/session"}}}});
  EXPECT_EQ(rejected(box_call(get("/api/session"))), box_failure(500, "The project’s agent said no (500)."));
  EXPECT_EQ(rejected(box_call(get("/api/fs/list"))), box_failure(302, "The project’s agent said no (302)."));
  EXPECT_EQ(server.count("GET", "/api/session"), 1u);  // the redirect was not followed
}

TEST_F(BoxCallTest, AnswerSizeLimit) {
  serve_local_box();
  server.on("GET", "/api/fs/read/exact", {FakeVornServer::reply_text(200, std::string(kBoxAnswerLimit, 'a'))});
  server.on("GET", "/api/fs/read/over", {FakeVornServer::reply_text(200, std::string(kBoxAnswerLimit + 1, 'a'))});
  // The longest time-out a caller may ask for, so on a busy machine the size alone decides.
  constexpr int kLongest = 300000;
  // Exactly kBoxAnswerLimit bytes pass; one more becomes a 413.
  auto exact = box_call({{"method", "GET"}, {"path", "/api/fs/read/exact"}, {"as_text", true}}, kLongest);
  ASSERT_TRUE(exact) << rejected(exact).substr(0, 200);
  EXPECT_EQ(exact->get_ref<const std::string&>().size(), kBoxAnswerLimit);
  EXPECT_EQ(rejected(box_call(get("/api/fs/read/over"), kLongest)), box_failure(413, "That’s too large to show here."));

  // A declared oversize is refused on the head: the body, which never comes, is not awaited.
  server.on("GET", "/api/fs/read/declared", [](const ServerRequest&) {
    ServerResponse r;
    r.headers = {{"content-length", std::to_string(kBoxAnswerLimit + 1)}};
    r.stream = [](BodyWriter& w) {
      w.write("a");
      w.sleep_for(std::chrono::seconds(20));
    };
    return r;
  });
  // The body writer sleeps 20 s and the call allows 10 s, so a 413 rather than a time-out shows
  // the content-length alone decided.
  EXPECT_EQ(rejected(box_call(get("/api/fs/read/declared"), 10000)), box_failure(413, "That’s too large to show here."));
}

TEST_F(BoxCallTest, SlowHeadAndSlowBodyFailDifferently) {
  serve_local_box();
  CannedAnswer slow_head = FakeVornServer::reply(200, Json::array());
  slow_head.delay_head = milliseconds(3000);
  CannedAnswer slow_body = FakeVornServer::reply(200, Json::array());
  slow_body.delay_body = milliseconds(3000);
  server.on("GET", "/api/session", {slow_head});
  server.on("GET", "/api/fs/list", {slow_body});
  // A 3 s head against a 1 s limit fails with status 0 and timeout:true; the same delay on the
  // body reads as a cut-off answer.
  EXPECT_EQ(rejected(box_call(get("/api/session"), 1000)),
            R"({"status":0,"detail":"The project took too long to answer. Try again in a moment.","data":{"from":"box"},"timeout":true})");
  EXPECT_EQ(rejected(box_call(get("/api/fs/list"), 1000)), box_failure(0, "The project’s answer was cut off. Try again."));
}

TEST_F(BoxCallTest, AnUnreachableBoxDidNotAnswer) {
  // Pointing the session at a closed port gives status 0 and the "didn't answer" text.
  serve_session(kPid, session_answer(closed_port_url(), "http://127.0.0.1:9"));
  EXPECT_EQ(rejected(box_call(get("/api/session"))),
            box_failure(0, "The project didn’t answer. Check your connection and try again."));
}

}  // namespace
}  // namespace vorn::test
