/*
 * Exercises box_connect and the commands around it against a fake server, checking which session
 * answers are accepted and what is kept in st->boxes. An accepted session is cached per project id
 * under sessions_mutex, with its code origin, token and the server it came from. origin_pins,
 * under origins_mutex, keep a project's first origin even after box_leave. Tests inspect both maps
 * directly under their mutexes, and close_all_boxes clears them between cases. The fake clock,
 * opener and token store let the tests drive expiry, browser failure and sign-out.
 */
#include <future>

#include "box_fixture.hpp"
#include "boxes/box_session.hpp"

namespace vorn::test {
namespace {

const std::string kCode = "https://code-0123456789.box.example.org";
const std::string kPreview = "https://preview-0123456789.box.example.org";
// Every refused session answer reaches the caller with this sentence, wrapped by box_failure in a
// 502.
const std::string kAddressWrong = "The project’s address didn’t look right, so the app didn’t use it.";

TEST_F(BoxTest, ConnectAnswersThePreviewOriginAndCachesTheSession) {
  serve_session(kPid, session_answer(kCode, kPreview));
  auto r = call("box_connect", {{"pid", kPid}});
  ASSERT_TRUE(r) << rejected(r);
  // The caller gets only the preview origin; the code origin and the token stay in the cached
  // session.
  EXPECT_EQ(r->dump(), R"({"preview_url":"https://preview-0123456789.box.example.org"})");
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The connect request carries the stored access token as a bearer and has an empty body.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].body, "");

  // The cache is shared state, so it is read under its own mutex.
  std::lock_guard lock(st->boxes->sessions_mutex);
  ASSERT_EQ(st->boxes->sessions.count(kPid), 1u);
  const BoxSession& cached = st->boxes->sessions.at(kPid);
  EXPECT_EQ(cached.code_origin, kCode);
  EXPECT_EQ(cached.token, "box-1");
  EXPECT_EQ(cached.server, server.base_url());
  EXPECT_FALSE(cached.signin_url);
}

TEST_F(BoxTest, BadProjectIdsAndWindowsSendNothing) {
  // Each id differs from the accepted form in length or letter case, and each gets the same 404 as
  // an unknown project.
  for (const char* pid : {"cp_0123456789a", "cp_012345678", "cp_ABCDEF0123", "CP_0123456789"})
    EXPECT_EQ(rejected(call("box_connect", {{"pid", pid}})), R"({"status":404,"detail":"no such project"})") << pid;
  // A call from the preview-1 window is refused with 403 before anything is sent. box_leave
  // reports its refusal as a bare string instead.
  EXPECT_EQ(rejected(call("box_connect", {{"pid", kPid}}, "preview-1")),
            R"({"status":403,"detail":"not allowed from this window"})");
  EXPECT_EQ(rejected(call("box_leave", {{"pid", kPid}}, "preview-1")), R"("not allowed from this window")");
  // None of the refused calls reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BoxTest, EveryAddressOfTheAnswerIsChecked) {
  const std::string other_preview = "https://preview-0123456780.box.example.org";
  struct Case {
    const char* what;
    Json answer;
    bool accepted;
  };
  // Replaces one field of a good answer, so each case differs from an accepted answer in a single
  // respect.
  auto with = [&](const char* key, Json value) {
    Json a = session_answer(kCode, kPreview);
    a[key] = std::move(value);
    return a;
  };
  // Token rules: tokens up to 4096 bytes pass, including ones with a tab. Empty tokens, 4097-byte
  // tokens, a missing token, and tokens with a line break or DEL fail. Origins must be bare scheme
  // and host, with no path, query, port, user or fragment. The preview host must match the code
  // host's id and domain. Only localhost may differ by port. The sign-in address must be exactly
  // the preview origin plus /__vorn/auth.
  const std::vector<Case> cases = {
      {"good", session_answer(kCode, kPreview), true},
      {"token of 4096 bytes", with("token", std::string(4096, 't')), true},
      {"token with a tab", with("token", "a\tb"), true},
      {"preview id one digit off", session_answer(kCode, other_preview), false},
      {"preview on another domain", session_answer(kCode, "https://preview-0123456789.other.example.org"), false},
      {"code path", with("code_url", kCode + "/x"), false},
      {"code query", with("code_url", kCode + "/?a=1"), false},
      {"code port", with("code_url", "https://code-0123456789.box.example.org:8443/"), false},
      {"code user", with("code_url", "https://u@code-0123456789.box.example.org/"), false},
      {"code fragment", with("code_url", kCode + "/#f"), false},
      {"code not text", with("code_url", 5), false},
      {"preview path", with("preview_url", kPreview + "/x"), false},
      {"sign-in on another port", with("preview_signin", "http://127.0.0.1:1/__vorn/auth"), false},
      {"sign-in trailing slash", with("preview_signin", kPreview + "/__vorn/auth/"), false},
      {"sign-in other path", with("preview_signin", kPreview + "/auth"), false},
      {"sign-in other host", with("preview_signin", other_preview + "/__vorn/auth"), false},
      {"empty token", with("token", ""), false},
      {"token of 4097 bytes", with("token", std::string(4097, 't')), false},
      {"token with a line break", with("token", "a\nb"), false},
      {"token with DEL", with("token", "a\x7f"), false},
      {"no token", [&] { Json a = session_answer(kCode, kPreview); a.erase("token"); return a; }(), false},
      {"localhost with 127.0.0.1", session_answer("http://localhost:4096", "http://127.0.0.1:4097"), false},
      {"two ports on localhost", session_answer("http://localhost:4096", "http://localhost:4097"), true},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) {
    // Clears both the session and the pin before each case, so an accepted case cannot make a
    // later one fail on the pin.
    close_all_boxes(*st->boxes);
    serve_session(kPid, c.answer);
    auto r = call("box_connect", {{"pid", kPid}});
    EXPECT_EQ(r.has_value(), c.accepted) << c.what << ": " << rejected(r);
    if (!c.accepted) {
      // Every refusal uses the same 502 sentence and leaves no session cached.
      EXPECT_EQ(rejected(r), box_failure(502, kAddressWrong)) << c.what;
      std::lock_guard lock(st->boxes->sessions_mutex);
      EXPECT_TRUE(st->boxes->sessions.empty()) << c.what;
    }
  }
}

TEST_F(BoxTest, ThePinHoldsUntilEverythingIsClosed) {
  const std::string moved = "https://code-0123456789.moved.example.org";
  serve_session(kPid, session_answer(kCode, kPreview));
  ASSERT_TRUE(call("box_connect", {{"pid", kPid}}));
  // The next answer moves the box to another domain, and the pin from the first connect refuses
  // it.
  serve_session(kPid, session_answer(moved, "https://preview-0123456789.moved.example.org"));
  EXPECT_EQ(rejected(call("box_connect", {{"pid", kPid}})), box_failure(502, kAddressWrong));
  {
    std::lock_guard lock(st->boxes->sessions_mutex);
    // The refused answer did not replace the cached session.
    EXPECT_EQ(st->boxes->sessions.at(kPid).code_origin, kCode);  // the first session stays in use
  }
  // Leaving forgets the session but keeps the pin.
  ASSERT_TRUE(call("box_leave", {{"pid", kPid}}));
  EXPECT_EQ(rejected(call("box_connect", {{"pid", kPid}})), box_failure(502, kAddressWrong));
  // Only closing everything drops the pin; after that, the moved origin is accepted.
  close_all_boxes(*st->boxes);
  EXPECT_TRUE(call("box_connect", {{"pid", kPid}}));
}

TEST_F(BoxTest, CachedSessionIsReusedAt719SecondsAndReplacedAt720) {
  serve_local_box();
  server.on("GET", "/api/session", {FakeVornServer::reply(200, Json::array())});
  ASSERT_TRUE(call("box_connect", {{"pid", kPid}}));
  const Json req = {{"method", "GET"}, {"path", "/api/session"}};
  // At 719 s the cached session is still used, so the connect count stays at 1. One more second
  // reaches 720 s and forces a fresh resolve.
  clock->advance(std::chrono::seconds(719));
  ASSERT_TRUE(call("box_call", {{"pid", kPid}, {"req", req}}));
  EXPECT_EQ(server.count("POST", connect_path(kPid)), 1u);
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(call("box_call", {{"pid", kPid}, {"req", req}}));
  EXPECT_EQ(server.count("POST", connect_path(kPid)), 2u);
  // A session resolved through another server is not used either.
  {
    std::lock_guard lock(st->boxes->sessions_mutex);
    // Pointing the cached entry at a different server makes it no longer match the current one, so
    // the next call resolves again.
    st->boxes->sessions.at(kPid).server = "http://127.0.0.1:1";
  }
  ASSERT_TRUE(call("box_call", {{"pid", kPid}, {"req", req}}));
  EXPECT_EQ(server.count("POST", connect_path(kPid)), 3u);
}

TEST_F(BoxTest, PreviewOpensTheSignedInAddressFreshEachTime) {
  serve_session(kPid, session_answer(kCode, kPreview));
  ASSERT_TRUE(call("box_preview_open", {{"pid", kPid}}));
  ASSERT_TRUE(call("box_preview_open", {{"pid", kPid}}));
  // Each preview open resolves anew instead of using the cache: two opens make two connect POSTs.
  EXPECT_EQ(server.count("POST", connect_path(kPid)), 2u);
  ASSERT_EQ(opener->opened.size(), 2u);
  // The opened address is the preview origin with the sign-in path and its k query.
  EXPECT_EQ(opener->opened[0], kPreview + "/__vorn/auth?k=1");
  opener->failure = "no browser";
  // A browser failure comes back with status 0, not a server status.
  EXPECT_EQ(rejected(call("box_preview_open", {{"pid", kPid}})), R"({"status":0,"detail":"The browser couldn’t be opened"})");
}

TEST_F(BoxTest, ServerFailuresPassThroughAndA401WithoutTokensSignsOut) {
  // A 403 passes through with its detail and the server's JSON under data, and it raises no auth
  // change.
  server.on("POST", connect_path(kPid), {FakeVornServer::reply(403, {{"detail", "not your project"}})});
  EXPECT_EQ(rejected(call("box_connect", {{"pid", kPid}})),
            R"({"status":403,"detail":"not your project","data":{"detail":"not your project"}})");
  EXPECT_TRUE(payloads("auth-changed").empty());
  // With the stored tokens cleared, a 401 has nothing to refresh with, so exactly one signed_out
  // event is sent.
  tokens->clear(server.base_url());
  server.on("POST", connect_path(kPid), {FakeVornServer::reply(401, {{"detail", "no"}})});
  EXPECT_EQ(call("box_connect", {{"pid", kPid}}).error().value["status"], 401);
  EXPECT_EQ(payloads("auth-changed"), std::vector<Json>{Json({{"status", "signed_out"}})});
}

TEST_F(BoxTest, AResolveThatEndsAfterSignOutKeepsNothing) {
  // arrived tells the test that the handler has the request; release keeps the handler waiting
  // until the test lets it answer.
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  server.on("POST", connect_path(kPid), [&, released](const ServerRequest&) {
    arrived.set_value();
    released.wait();
    return ServerResponse::json(200, session_answer(kCode, kPreview));
  });
  // The connect runs on another thread, so the test can close everything while it waits on the
  // server.
  auto answer = std::async(std::launch::async, [&] { return call("box_connect", {{"pid", kPid}}); });
  arrived.get_future().wait();
  // Everything is closed mid-resolve, so the answer that comes later must be dropped instead of
  // cached or pinned.
  close_all_boxes(*st->boxes);
  release.set_value();
  EXPECT_FALSE(answer.get());
  // scoped_lock takes both mutexes together, with no lock order to get wrong.
  std::scoped_lock lock(st->boxes->sessions_mutex, st->boxes->origins_mutex);
  EXPECT_TRUE(st->boxes->sessions.empty());
  EXPECT_TRUE(st->boxes->origin_pins.empty());
}

}  // namespace
}  // namespace vorn::test
