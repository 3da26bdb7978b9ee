/*
 * These tests run the `portal_api` command end to end against the fake Vorn server. A call goes
 * through the path allowlist, the method check and the calling-window check before anything is
 * sent. It then carries the stored bearer token, and a 401 leads to one refresh and one resend.
 * Successful answers become JSON values chosen by status and content type. Failures become a JSON
 * object with `status`, `detail` and sometimes `data`, which `rejected` shows as text. Sign-outs
 * are seen through the `auth-changed` event count.
 */
#include "portal_fixture.hpp"
#include "portal/sender.hpp"

namespace vorn::test {
namespace {

using std::chrono::milliseconds;

// The caller signs in first, so each refusal comes from the check itself and not from missing
// tokens. A trailing slash, a path not on the list, `HEAD`, an empty method and the "preview-1"
// window are all refused. The zero request count shows that none of them reached the server.
TEST_F(PortalTest, RefusedPathsMethodsAndWindowsSendNothing) {
  sign_in();
  server.on("GET", "/api/portal/me", {FakeVornServer::reply(200, {{"id", "u1"}})});
  EXPECT_EQ(rejected(api("GET", "/agents/a1/mac-files")), R"({"status":403,"detail":"not an address the app may call"})");
  EXPECT_EQ(rejected(api("GET", "/me/")), R"({"status":403,"detail":"not an address the app may call"})");
  // Past the allowlist but changed by the URL parser.
  EXPECT_EQ(rejected(api("GET", "/agents/a1/proxy/{x}")), R"({"status":403,"detail":"not an address the app may call"})");
  EXPECT_EQ(rejected(api("HEAD", "/me")), R"({"status":400,"detail":"bad method"})");
  EXPECT_EQ(rejected(api("", "/me")), R"({"status":400,"detail":"bad method"})");
  EXPECT_EQ(rejected(call("portal_api", {{"req", {{"method", "GET"}, {"path", "/me"}}}}, "preview-1")),
            R"({"status":403,"detail":"not allowed from this window"})");
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(auth_changed_count(), 0u);
}

// Argument decoding errors carry the argument name and the command name. This lets the front end
// see which call was malformed.
TEST_F(PortalTest, ArgumentErrorsNameTheCommand) {
  auto r = call("portal_api", {{"req", {{"path", "/me"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid args `req` for command `portal_api`: missing field `method`");
}

// The lowercase "patch" is sent as "PATCH" and the query string is kept. Key order survives both
// ways: the answer dumps `b` before `a`, and the sent body keeps `z` before `y`.
TEST_F(PortalTest, SendsUpperCaseMethodTokenAcceptAndJsonBody) {
  sign_in();
  server.on("PATCH", "/api/portal/apps/a1", {FakeVornServer::reply(200, {{"b", 1}, {"a", 2}})});
  auto r = api("patch", "/apps/a1?x=1", {{"body", {{"z", 1}, {"y", {1, 2}}}}});
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(r->dump(), R"({"b":1,"a":2})");
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].query, "x=1");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].header("accept"), "application/json");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"z":1,"y":[1,2]})");
}

// With no tokens stored, no `authorization` header is sent. With no body, no `content-type` is
// sent either.
TEST_F(PortalTest, WithoutTokensTheRequestGoesWithoutAuthorization) {
  server.on("GET", "/api/portal/me", {FakeVornServer::reply(200, {{"id", "u1"}})});
  ASSERT_TRUE(api("GET", "/me"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].header("authorization").has_value());
  EXPECT_FALSE(server.requests()[0].header("content-type").has_value());
}

// A 204 gives null and a text answer gives a JSON string. A 200 whose body fails to parse gives
// null, not an error. `application/problem+json` is parsed like JSON.
TEST_F(PortalTest, SuccessAnswersByContentType) {
  CannedAnswer no_content{.status = 204};
  CannedAnswer bad_json = FakeVornServer::reply(200);
  bad_json.body = "{not json";
  CannedAnswer problem = FakeVornServer::reply(200, {{"ok", true}});
  problem.headers = {{"content-type", "application/problem+json"}};
  server.on("DELETE", "/api/portal/apps/a1", {no_content});
  server.on("GET", "/api/portal/audit.csv", {FakeVornServer::reply_text(200, "a,b\n1,2\n")});
  server.on("GET", "/api/portal/me", {bad_json});
  server.on("GET", "/api/portal/security", {problem});
  EXPECT_EQ(api("DELETE", "/apps/a1").value(), Json(nullptr));
  EXPECT_EQ(api("GET", "/audit.csv").value(), Json("a,b\n1,2\n"));
  EXPECT_EQ(api("GET", "/me").value(), Json(nullptr));
  EXPECT_EQ(api("GET", "/security").value(), Json({{"ok", true}}));
}

// For a problem+json 404, `detail` is taken from the body and `data` is the whole body. For the
// 422, the `msg` entries are joined with "; " and an entry with no `msg` is dumped as JSON. HTML
// and redirect answers get "<status> error" with no `data`.
TEST_F(PortalTest, FailureAnswersCarryStatusDetailAndData) {
  CannedAnswer problem{.status = 404, .headers = {{"content-type", "application/problem+json"}},
                       .body = R"({"title":"x","detail":"no such app"})"};
  CannedAnswer html{.status = 500, .headers = {{"content-type", "text/html"}}, .body = "<h1>down</h1>"};
  CannedAnswer redirect{.status = 302, .headers = {{"location", "https://elsewhere.example/"}}};
  server.on("GET", "/api/portal/apps/a1", {problem});
  server.on("POST", "/api/portal/apps", {FakeVornServer::reply(422, {{"detail", {{{"msg", "name is required"}, {"loc", {"body", "name"}}}, {{"loc", {"body", "x"}}}}}})});
  server.on("GET", "/api/portal/people", {html});
  server.on("GET", "/api/portal/code", {redirect});
  EXPECT_EQ(rejected(api("GET", "/apps/a1")),
            R"({"status":404,"detail":"no such app","data":{"title":"x","detail":"no such app"}})");
  EXPECT_EQ(rejected(api("POST", "/apps", {{"body", {{"x", 1}}}})),
            R"({"status":422,"detail":"name is required; {\"loc\":[\"body\",\"x\"]}","data":{"detail":[{"msg":"name is required","loc":["body","name"]},{"loc":["body","x"]}]}})");
  EXPECT_EQ(rejected(api("GET", "/people")), R"({"status":500,"detail":"500 error"})");
  EXPECT_EQ(rejected(api("GET", "/code")), R"({"status":302,"detail":"302 error"})");
  EXPECT_EQ(server.requests().size(), 4u);  // nothing retried, no redirect followed
}

// Nesting that would overflow the stack where the answer is copied and
// written, and text after a NUL byte, are answers that are not JSON.
TEST_F(PortalTest, DeeplyNestedAndNulHoldingBodiesReadAsNotJson) {
  // Nesting 50000 levels deep. Each NUL-holding body is 15 bytes long, with the NUL inside the
  // length.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  CannedAnswer deep_ok = FakeVornServer::reply(200);
  deep_ok.body = deep;
  CannedAnswer deep_missing = FakeVornServer::reply(404);
  deep_missing.body = deep;
  CannedAnswer nul_ok = FakeVornServer::reply(200);
  nul_ok.body = std::string("{\"a\":1}\0garbage", 15);
  CannedAnswer nul_refused = FakeVornServer::reply(409);
  nul_refused.body = std::string("{\"detail\":\"x\"}\0", 15);
  server.on("GET", "/api/portal/me", {deep_ok});
  server.on("GET", "/api/portal/apps/a1", {deep_missing});
  server.on("GET", "/api/portal/people", {nul_ok});
  server.on("GET", "/api/portal/code", {nul_refused});
  EXPECT_EQ(api("GET", "/me").value(), Json(nullptr));
  EXPECT_EQ(rejected(api("GET", "/apps/a1")), R"({"status":404,"detail":"404 error"})");
  EXPECT_EQ(api("GET", "/people").value(), Json(nullptr));
  EXPECT_EQ(rejected(api("GET", "/code")), R"({"status":409,"detail":"409 error"})");
}

// The order is: `tok-1` gets a 401, then a refresh with `ref-1`, then a resend with `tok-2` that
// gets a 200. That makes exactly three requests, and `tok-2` is stored. There is no `auth-changed`
// event because the person stays signed in.
TEST_F(PortalTest, OneRefreshAndOneResendAfterA401) {
  sign_in();
  serve_refresh();
  server.on("GET", "/api/portal/me", [](const ServerRequest& request) {
    if (request.header("authorization") == "Bearer tok-2") return ServerResponse::json(200, {{"id", "u1"}});
    return ServerResponse::json(401, {{"detail", "token expired"}});
  });
  auto r = api("GET", "/me");
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(r->dump(), R"({"id":"u1"})");
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[1].path, "/api/portal/token/refresh");
  EXPECT_EQ(sent[1].json(), Json({{"refresh_token", "ref-1"}}));
  EXPECT_EQ(sent[2].path, "/api/portal/me");
  EXPECT_EQ(sent[2].header("authorization"), "Bearer tok-2");
  EXPECT_EQ(tokens->load(server.base_url())->access_token, "tok-2");
  EXPECT_EQ(auth_changed_count(), 0u);
}

// The canned answers are used in turn: 401 first, then 200. The second POST's body matches the
// first.
TEST_F(PortalTest, TheResendCarriesTheBodyAgain) {
  sign_in();
  serve_refresh();
  server.on("POST", "/api/portal/feedback",
            {FakeVornServer::reply(401, {{"detail", "expired"}}), FakeVornServer::reply(200, {{"ok", true}})});
  ASSERT_TRUE(api("POST", "/feedback", {{"body", {{"text", "hi"}}}}));
  ASSERT_EQ(server.count("POST", "/api/portal/feedback"), 2u);
  EXPECT_EQ(server.requests().back().body, R"({"text":"hi"})");
}

// The refresh succeeds, but the resend gets 401 again. That second 401 is returned with its
// `data`, and no further refresh is tried.
TEST_F(PortalTest, ASecond401IsTheAnswerAndKeepsThePersonSignedIn) {
  sign_in();
  serve_refresh();
  server.on("GET", "/api/portal/me", {FakeVornServer::reply(401, {{"detail", "not for you"}})});
  EXPECT_EQ(rejected(api("GET", "/me")), R"({"status":401,"detail":"not for you","data":{"detail":"not for you"}})");
  EXPECT_EQ(server.count("GET", "/api/portal/me"), 2u);
  EXPECT_EQ(server.count("POST", "/api/portal/token/refresh"), 1u);
  EXPECT_EQ(auth_changed_count(), 0u);  // tokens are still stored
}

// Without tokens, nothing can be refreshed. The 401 goes back as it is and one `signed_out` event
// is emitted.
TEST_F(PortalTest, A401WithoutTokensSignsTheFrontEndOut) {
  server.on("GET", "/api/portal/me", {FakeVornServer::reply(401, {{"detail", "sign in"}})});
  EXPECT_EQ(rejected(api("GET", "/me")), R"({"status":401,"detail":"sign in","data":{"detail":"sign in"}})");
  EXPECT_EQ(server.count("POST", "/api/portal/token/refresh"), 0u);
  auto all = events->events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "auth-changed");
  EXPECT_EQ(all[0].payload.dump(), R"({"status":"signed_out"})");
}

// The refresh token "spent" is refused, so the tokens are cleared and one sign-out event is
// emitted. The result is a 401 "Sign in again" with no `data`, and `/me` is not resent.
TEST_F(PortalTest, ARefusedRefreshClearsTheTokensAndSignsOut) {
  sign_in("tok-1", "spent");
  serve_refresh();  // answers 401 for any refresh token but "ref-1"
  server.on("GET", "/api/portal/me", {FakeVornServer::reply(401, {{"detail", "expired"}})});
  EXPECT_EQ(rejected(api("GET", "/me")), R"({"status":401,"detail":"Sign in again"})");
  EXPECT_EQ(server.count("GET", "/api/portal/me"), 1u);
  EXPECT_FALSE(tokens->load(server.base_url()).has_value());
  EXPECT_EQ(auth_changed_count(), 1u);
}

// A refresh that fails for a reason other than refusal gives status 0 with the refresh error text.
// The person stays signed in.
TEST_F(PortalTest, AFailedRefreshGivesItsText) {
  sign_in();
  server.on("POST", "/api/portal/token/refresh", {FakeVornServer::reply(503, {{"detail", "busy"}})});
  server.on("GET", "/api/portal/me", {FakeVornServer::reply(401, {{"detail", "expired"}})});
  EXPECT_EQ(rejected(api("GET", "/me")), R"x({"status":0,"detail":"couldn't reach Vorn (503)"})x");
  EXPECT_EQ(auth_changed_count(), 0u);
}

// The head delay of 2500 ms is longer than the one-second floor, so the first call times out. The
// cut answer stops after 100 of its 10000 bytes. The last call points the server setting at a
// closed port.
TEST_F(PortalTest, TimeOutsAndBrokenAnswers) {
  CannedAnswer slow = FakeVornServer::reply(200, {{"id", "u1"}});
  slow.delay_head = milliseconds(2500);
  CannedAnswer cut = FakeVornServer::reply_text(200, std::string(10000, 'x'));
  cut.drop_after = 100;
  server.on("GET", "/api/portal/me", {slow});
  server.on("GET", "/api/portal/people", {cut});
  // timeout_ms 0 is held to one second.
  EXPECT_EQ(rejected(api("GET", "/me", {{"timeout_ms", 0}})),
            R"({"status":0,"detail":"No answer after 1 seconds","timeout":true})");
  EXPECT_EQ(rejected(api("GET", "/people")), R"({"status":0,"detail":"The answer was cut off"})");
  st->settings.value.server = closed_port_url();
  EXPECT_EQ(rejected(api("GET", "/me")), R"({"status":0,"detail":"No connection: check your network"})");
}

// The same 300 ms request is sent twice. When the body is late, the head has already arrived, so
// the answer is reported as cut off. When the head is late, it is a timeout, and 300 ms shows as 0
// seconds.
TEST_F(PortalTest, ATimeOutDuringTheBodyCutsTheAnswerOff) {
  CannedAnswer slow_body = FakeVornServer::reply_text(200, "late");
  slow_body.delay_body = milliseconds(2000);
  server.on("GET", "/api/portal/me", {slow_body});
  auto request = portal_request(*st, "GET", "/me", milliseconds(300));
  auto outcome = portal_send(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(portal_answer_json(outcome.error()).dump(), R"({"status":0,"detail":"The answer was cut off"})");

  CannedAnswer slow_head = FakeVornServer::reply_text(200, "late");
  slow_head.delay_head = milliseconds(2000);
  server.on("GET", "/api/portal/me", {slow_head});
  outcome = portal_send(request);
  ASSERT_FALSE(outcome);
  // Whole seconds of the time-out, always "seconds".
  EXPECT_EQ(portal_answer_json(outcome.error()).dump(),
            R"({"status":0,"detail":"No answer after 0 seconds","timeout":true})");
}

// A server address ending in "/" is refused before any request is made.
TEST_F(PortalTest, AServerAddressWithAPathIsRefused) {
  st->settings.value.server = server.base_url() + "/";
  EXPECT_EQ(rejected(api("GET", "/me")), R"({"status":403,"detail":"not an address the app may call"})");
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace vorn::test
