// Sign-out, the account changes that issue new tokens, and account connections.
#include <fstream>
#include <thread>

#include "settings/settings.hpp"
#include "signin_fixture.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kLogout = "/api/portal/logout";

class SignOut : public SignInTest {};

// Sign-out is checked against a full setup: tokens for two servers, a failing logout answer, two
// cache folders, demo mode, one entry in each of three stream registries and all three pending
// flows.
TEST_F(SignOut, PostsTheStoredTokenAndForgetsEverything) {
  ASSERT_TRUE(tokens->save(base(), Tokens{"expired-access", "r", "d", 1}));  // sent as stored, not refreshed
  ASSERT_TRUE(tokens->save("https://other.example", Tokens{"o", "r", "d", 1}));
  // The logout answer is a 500, yet the call below still resolves with null, so a failed server
  // logout does not stop the local sign-out.
  server.on("POST", std::string(kLogout), {CannedAnswer{.status = 500}});
  std::filesystem::create_directories(st->cache_dir / "view" / "x");
  std::filesystem::create_directories(st->cache_dir / "sessions");
  st->settings.value.demo = true;
  // Each replace registers an entry under its key, and its stop token is kept so the loop further
  // down can see that sign-out requested a stop.
  const auto agent = st->agent_streams.replace("a1", st->agent_streams.closings())->stop_token();
  const auto live = st->live_streams.replace("l1", st->live_streams.closings())->stop_token();
  const auto box = st->boxes->subscriptions.replace("p1", st->boxes->subscriptions.closings())->stop_token();
  // All three pending flows are filled so that each can be seen cleared afterwards.
  st->pending_sso.value = PendingSignIn{base(), "v", "S", std::nullopt, std::nullopt, clock->now_monotonic()};
  st->pending_enroll.value = PendingEnroll{"et", std::nullopt, clock->now_monotonic()};
  st->pending_connect.value = PendingConnect{base(), "a1", "v", "C", clock->now_monotonic()};

  auto r = call("auth_sign_out");
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(*r, Json(nullptr));

  auto logout = sent(kLogout);
  ASSERT_EQ(logout.size(), 1u);
  // The expired access token goes out exactly as stored, and the next check confirms that no
  // refresh was tried first.
  EXPECT_EQ(logout[0].header("authorization"), "Bearer expired-access");
  EXPECT_TRUE(logout[0].body.empty());
  EXPECT_EQ(sent("/api/portal/token/refresh").size(), 0u);
  EXPECT_FALSE(tokens->load(base()));
  // Tokens stored for any other server stay untouched; only the current server's tokens are
  // dropped.
  EXPECT_TRUE(tokens->load("https://other.example"));
  // Only the view cache is removed, while the sessions folder survives.
  EXPECT_FALSE(std::filesystem::exists(st->cache_dir / "view"));
  EXPECT_TRUE(std::filesystem::exists(st->cache_dir / "sessions"));
  // Demo mode is turned off in the saved settings file, but the server address is kept.
  EXPECT_FALSE(load_settings(st->settings_path).demo);
  EXPECT_EQ(load_settings(st->settings_path).server, base());
  for (const auto& stop : {agent, live, box}) EXPECT_TRUE(stop.stop_requested());
  EXPECT_EQ(st->agent_streams.size(), 0u);
  EXPECT_EQ(st->live_streams.size(), 0u);
  EXPECT_EQ(st->boxes->subscriptions.size(), 0u);
  EXPECT_FALSE(st->pending_sso.value);
  EXPECT_FALSE(st->pending_enroll.value);
  EXPECT_FALSE(st->pending_connect.value);
  // The badge is set to zero exactly once.
  EXPECT_EQ(recording.desktop->badges, std::vector<std::uint32_t>{0});
  // An explicit sign-out sends no auth-changed event, unlike the forced sign-out in AccountChange.
  EXPECT_TRUE(payloads("auth-changed").empty());
}

// Sign-out runs while a token refresh is still waiting for its answer, and the refresh must not
// store its tokens afterwards.
TEST_F(SignOut, ARefreshUnderWayCannotBringTheTokensBack) {
  ASSERT_TRUE(tokens->save(base(), Tokens{"expired", "r-0", "d", 1}));  // the next use refreshes
  CannedAnswer slow_refresh = FakeVornServer::reply(200, issued("revived"));
  // Holding back the refresh answer for 500 ms leaves room for the sign-out to run in between.
  slow_refresh.delay_head = 500ms;
  server.on("POST", "/api/portal/token/refresh", {slow_refresh});
  server.on("POST", std::string(kLogout), {CannedAnswer{.status = 204}});

  std::thread request([&] { (void)access_token(*st->client, *tokens, base(), *clock); });
  // Polls up to 500 times at 10 ms, about five seconds, until the refresh request has reached the
  // fake server.
  for (int i = 0; i < 500 && sent("/api/portal/token/refresh").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sent("/api/portal/token/refresh").size(), 1u);
  auto r = call("auth_sign_out");  // while the refresh answer is still on its way
  // Joining before the check lets the refresh finish whatever it would store.
  request.join();
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_FALSE(tokens->load(base())) << "signed out, yet the refresh stored new tokens";
}

// With no tokens stored, sign-out resolves without sending any request.
TEST_F(SignOut, WithoutTokensOrServerItStillSignsOut) {
  ASSERT_TRUE(call("auth_sign_out"));
  EXPECT_TRUE(server.requests().empty());

  // A closed port makes the logout fail at the connection itself; sign-out still resolves and
  // removes the tokens.
  const std::string unreachable = closed_port_url();
  st->settings.value.server = unreachable;
  ASSERT_TRUE(tokens->save(unreachable, Tokens{"a", "r", "d", 1}));
  auto r = call("auth_sign_out");
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_FALSE(tokens->load(unreachable));
}

// The tokens are removed before the settings are written, so a settings failure still leaves the
// user signed out.
TEST_F(SignOut, UnwritableSettingsFailAfterTheTokensAreGone) {
  ASSERT_TRUE(tokens->save(base(), Tokens{"a", "r", "d", 1}));
  // A plain file where a folder is expected makes the settings path unwritable.
  std::ofstream(dir / "a-file") << "x";  // a file where the settings folder should be
  st->settings_path = dir / "a-file" / "settings.json";
  auto r = call("auth_sign_out");
  ASSERT_FALSE(r);
  EXPECT_FALSE(tokens->load(base()));
  // A call from the window named preview-1 is refused with this message.
  EXPECT_EQ(rejected(call("auth_sign_out", {}, "preview-1")), "not allowed from this window");
}

class AccountChange : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    // The expiry is one hour ahead, so requests use the old token without refreshing it first.
    ASSERT_TRUE(tokens->save(base(), Tokens{"old", "old-r", "d", std::uint64_t(clock->unix_seconds() + 3600)}));
  }
  // Turns either outcome into text, so an assertion message shows what actually came back.
  static std::string failure(const CommandResult& r) { return r ? "resolved " + r->dump() : r.error().value.dump(); }
};

TEST_F(AccountChange, PasswordChangeStoresTheNewTokens) {
  Json answer = issued("new-access");
  answer["changed"] = true;
  server.on("POST", "/api/portal/password", {FakeVornServer::reply(200, answer)});
  auto r = call("account_password", {{"current", "old pw"}, {"new", " new pw "}});
  ASSERT_TRUE(r) << failure(r);
  // The token fields of the answer are stored, and only the rest is handed back to the caller.
  EXPECT_EQ(r->dump(), R"({"changed":true})");
  EXPECT_EQ(tokens->load(base())->access_token, "new-access");
  auto request = sent("/api/portal/password").at(0);
  // Both passwords are forwarded unchanged, including the spaces around the new one.
  EXPECT_EQ(request.body, R"({"current":"old pw","new":" new pw "})");
  EXPECT_EQ(request.header("authorization"), "Bearer old");
}

TEST_F(AccountChange, FailuresComeAsPortalAnswers) {
  // The first answer is a 200 with no body, and the second is a 400 with a detail.
  server.on("POST", "/api/portal/2fa/enable",
            {CannedAnswer{.status = 200}, FakeVornServer::reply(400, {{"detail", "That code isn't right."}})});
  // An empty 200 answer counts as not understood and is reported with status 0.
  EXPECT_EQ(failure(call("account_2fa_enable", {{"code", "1"}})),
            R"({"status":0,"detail":"Vorn's answer wasn't understood"})");
  // A refused answer passes on its status and detail, and it also carries the whole answer body
  // under data.
  EXPECT_EQ(failure(call("account_2fa_enable", {{"code", "1"}})),
            R"({"status":400,"detail":"That code isn't right.","data":{"detail":"That code isn't right."}})");
  // Failed changes leave the stored tokens as they were.
  EXPECT_EQ(tokens->load(base())->access_token, "old");
  // From the preview window the command fails with status 403.
  EXPECT_EQ(failure(call("account_2fa_enable", {{"code", "1"}}, "preview-1")),
            R"({"status":403,"detail":"not allowed from this window"})");
  EXPECT_TRUE(payloads("auth-changed").empty());
}

// A 401 from the portal, followed by a refused refresh, deletes the tokens and sends one
// signed_out event.
TEST_F(AccountChange, RefusedTokenWithNothingLeftSignsOut) {
  server.on("POST", "/api/portal/password", {FakeVornServer::reply(401, {{"detail", "expired"}})});
  server.on("POST", "/api/portal/token/refresh", {FakeVornServer::reply(401, {{"detail", "no"}})});
  auto r = call("account_password", {{"current", "a"}, {"new", "b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value["status"], 401);
  EXPECT_FALSE(tokens->load(base()));
  EXPECT_EQ(payloads("auth-changed"), std::vector<Json>{Json({{"status", "signed_out"}})});
}

class Connection : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    ASSERT_TRUE(tokens->save(base(), Tokens{"tok", "r", "d", std::uint64_t(clock->unix_seconds() + 3600)}));
  }
  void answer_start_with(const Json& answer) {
    // The wildcard in the path matches any provider segment, so one scripted answer serves every
    // start.
    server.on("POST", "/api/portal/agents/a1/oauth/*/app-start", {FakeVornServer::reply(200, answer)});
  }
  // Extra arguments are merged over the default agent a1 and the google provider, and they replace
  // either one if given.
  CommandResult start(Json extra = Json::object()) {
    Json args = {{"agentId", "a1"}, {"provider", "google"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return call("connect_start", args);
  }
  static std::string failure(const CommandResult& r) { return r ? "resolved " + r->dump() : r.error().value.dump(); }
};

TEST_F(Connection, StartSendsTheChallengeAndOpensTheProvider) {
  const std::string url = base() + "/oauth/google/app?";
  answer_start_with({{"url", url}});
  auto r = start();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(recording.opener->opened, std::vector<std::string>{url});
  auto request = sent("/api/portal/agents/a1/oauth/google/app-start").at(0);
  EXPECT_EQ(request.header("authorization"), "Bearer tok");
  Json body = request.json();
  ASSERT_TRUE(st->pending_connect.value);
  const PendingConnect flow = *st->pending_connect.value;
  // The body has exactly these five keys, and the optional ones are null when not given. The
  // challenge is random, so it is compared to itself here and checked against the stored verifier
  // just below.
  EXPECT_EQ(body.dump(), Json({{"challenge", body["challenge"]},
                               {"app_state", flow.state},
                               {"context_id", nullptr},
                               {"label", nullptr},
                               {"login_hint", nullptr}})
                             .dump());
  EXPECT_TRUE(pkce_matches(flow.verifier, body["challenge"]));
  EXPECT_EQ(flow.server, base());
  EXPECT_EQ(flow.agent_id, "a1");

  // The camelCase arguments arrive as snake_case body fields.
  ASSERT_TRUE(start({{"contextId", "ctx"}, {"label", "Work"}, {"loginHint", "ann@x.com"}}));
  body = server.requests().back().json();
  EXPECT_EQ(body["context_id"], "ctx");
  EXPECT_EQ(body["label"], "Work");
  EXPECT_EQ(body["login_hint"], "ann@x.com");
}

TEST_F(Connection, RefusedArgumentsAndUnexpectedAddresses) {
  const std::string cant = R"({"status":400,"detail":"That account can't be connected"})";
  // The capitalised provider, an 81-character agent id and an id with a slash are all refused
  // before any request goes out.
  EXPECT_EQ(failure(call("connect_start", {{"agentId", "a1"}, {"provider", "Google"}})), cant);
  EXPECT_EQ(failure(call("connect_start", {{"agentId", std::string(81, 'a')}, {"provider", "slack"}})), cant);
  EXPECT_EQ(failure(call("connect_start", {{"agentId", "a/1"}, {"provider", "slack"}})), cant);
  EXPECT_TRUE(server.requests().empty());

  // An earlier flow is planted to show that failed starts do not replace it.
  st->pending_connect.value = PendingConnect{base(), "earlier", "v", "E", clock->now_monotonic()};
  const std::string not_understood = R"({"status":502,"detail":"Vorn's answer wasn't understood"})";
  std::string https_base = base();
  // Replacing the first four characters turns the http base into https, which gives the same host
  // under another scheme.
  https_base.replace(0, 4, "https");
  // Each answer is rejected with 502: the URL names a different provider, a foreign host or a
  // different scheme, the url is not a string, or it is missing.
  for (const Json& answer : {Json{{"url", base() + "/oauth/slack/app?x"}}, Json{{"url", "https://evil.example/oauth/google/app?"}},
                             Json{{"url", https_base + "/oauth/google/app?"}}, Json{{"url", 5}}, Json::object()}) {
    answer_start_with(answer);
    EXPECT_EQ(failure(start()), not_understood) << answer.dump();
  }
  server.on("POST", "/api/portal/agents/a1/oauth/*/app-start", {CannedAnswer{.status = 200}});
  EXPECT_EQ(failure(start()), not_understood);
  // The earlier flow survived, and no browser was opened for any of these answers.
  EXPECT_EQ(st->pending_connect.value->agent_id, "earlier");
  EXPECT_TRUE(recording.opener->opened.empty());

  // A portal error status is passed on with its detail and the whole answer under data.
  server.on("POST", "/api/portal/agents/a1/oauth/*/app-start", {FakeVornServer::reply(404, {{"detail", "No such assistant"}})});
  EXPECT_EQ(failure(start()), R"({"status":404,"detail":"No such assistant","data":{"detail":"No such assistant"}})");
}

TEST_F(Connection, BrowserReturnFinishesTheConnection) {
  answer_start_with({{"url", base() + "/oauth/slack/app?client=1"}});
  ASSERT_TRUE(call("connect_start", {{"agentId", "a1"}, {"provider", "slack"}}));
  const PendingConnect flow = *st->pending_connect.value;
  server.on("POST", "/api/portal/agents/a1/oauth/app-finish",
            {FakeVornServer::reply(200, {{"connected", "slack"}}), CannedAnswer{.status = 204},
             FakeVornServer::reply(400, {{"detail", "That link has expired"}})});

  // The return link clears the pending flow at once and spawns one task, which posts the finish
  // with the code, verifier and state.
  deep_link("vorn://connected?state=" + flow.state + "&code=c-1");
  EXPECT_FALSE(st->pending_connect.value);
  EXPECT_EQ(run_spawned(), 1u);
  auto finish = sent("/api/portal/agents/a1/oauth/app-finish").at(0);
  EXPECT_EQ(finish.body, Json({{"code", "c-1"}, {"code_verifier", flow.verifier}, {"state", flow.state}}).dump());
  EXPECT_EQ(finish.header("authorization"), "Bearer tok");

  // The same flow is armed twice more with a fresh start time. Together with the first return, the
  // 200 answer gives the connected payload, the 204 gives null and the 400 gives an error.
  for (int i = 0; i < 2; ++i) {
    st->pending_connect.value = flow;
    st->pending_connect.value->started = clock->now_monotonic();
    deep_link("vorn://connected?state=" + flow.state + "&code=c-1");
    run_spawned();
  }
  EXPECT_EQ(payloads("account-connected"),
            (std::vector<Json>{Json({{"connected", "slack"}}), Json(nullptr), Json({{"error", "That link has expired"}})}));
}

// Changing the server between start and return drops the return: no task runs and no finish is
// sent.
TEST_F(Connection, ServerChangeBeforeTheReturnDropsIt) {
  answer_start_with({{"url", base() + "/oauth/google/app?"}});
  ASSERT_TRUE(start());
  const std::string state = st->pending_connect.value->state;
  ASSERT_TRUE(call("settings_set_server", {{"address", "http://127.0.0.1:1"}}));
  deep_link("vorn://connected?state=" + state + "&code=c-1");
  EXPECT_EQ(run_spawned(), 0u);
  EXPECT_TRUE(sent("/api/portal/agents/a1/oauth/app-finish").empty());
}

}  // namespace
}  // namespace vorn::test
