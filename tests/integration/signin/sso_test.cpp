// Single sign-on from the page in the browser to the stored tokens, with a
// fake server that checks the PKCE pair and the app state.
#include <future>
#include <thread>

#include "signin_fixture.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
// The exchange path; sent() and the handler below both match it exactly.
constexpr std::string_view kTokenSso = "/api/portal/token/sso";

TEST(FakePkceCheck, AcceptsTheRfc7636ExampleAndRefusesOthers) {
  // The pair from RFC 7636's worked example must match. The same verifier with its last character
  // changed must not.
  EXPECT_TRUE(pkce_matches("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  EXPECT_FALSE(pkce_matches("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXl", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

class SingleSignOn : public SignInTest {
 protected:
  enum class Mode { signed_in, two_factor, setup };
  // Shared between the test thread and the server's handler, so every field is read and written
  // under the mutex.
  struct Script {
    std::mutex mutex;
    std::string challenge, state;
    Mode mode = Mode::signed_in;
    std::chrono::milliseconds delay{0};
  };
  std::shared_ptr<Script> script = std::make_shared<Script>();

  void SetUp() override {
    SignInTest::SetUp();
    // Checks run in a fixed order. The verifier and state are checked first, then the
    // authorization code, and only then the mode. A bad verifier is therefore reported before a
    // stale code.
    server.on("POST", std::string(kTokenSso), [script = script](const ServerRequest& request) {
      Json body = parse_json(request.body).value_or(Json());
      std::string challenge, state;
      Mode mode;
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(script->mutex);
        // The values are copied under the lock and the sleep happens outside it, so the test can
        // change the delay while a request is held.
        challenge = script->challenge, state = script->state, mode = script->mode, delay = script->delay;
      }
      std::this_thread::sleep_for(delay);
      // A missing key reads as empty and fails the check it feeds.
      auto text = [&](const char* key) { return body.value(key, std::string()); };
      if (!pkce_matches(text("code_verifier"), challenge) || text("state") != state)
        return ServerResponse::json(400, {{"detail", "PKCE check failed"}});
      if (text("code") != "code-1") return ServerResponse::json(400, {{"detail", "That sign-in has expired."}});
      if (mode == Mode::setup)
        return ServerResponse::json(403, {{"detail", "2fa_setup_required"}, {"enroll_token", "et-sso"}});
      // In two_factor mode a body without code_2fa gets 401, a wrong code gets 400 "Wrong code",
      // and only "654321" passes.
      if (mode == Mode::two_factor && !body.contains("code_2fa"))
        return ServerResponse::json(401, {{"detail", "2fa_required"}});
      if (mode == Mode::two_factor && text("code_2fa") != "654321")
        return ServerResponse::json(400, {{"detail", "Wrong code"}});
      Json answer = issued();
      answer["name"] = "Ann";
      return ServerResponse::json(200, answer);
    });
  }

  // Starts a sign-on and hands the page's challenge and state to the fake server.
  std::string start(const std::string& provider = "google") {
    // Reads the last page the opener was given. Its challenge and app_state are handed to the
    // handler, so a later exchange passes only with the verifier and state the program kept.
    auto r = call("auth_sso_start", {{"provider", provider}});
    EXPECT_TRUE(r) << rejected(r);
    auto page = recording.opener->opened.back();
    auto query = query_of(page);
    std::lock_guard lock(script->mutex);
    script->challenge = query["challenge"];
    script->state = query["app_state"];
    return script->state;
  }
  void set_mode(Mode mode) {
    std::lock_guard lock(script->mutex);
    script->mode = mode;
  }
};

TEST_F(SingleSignOn, StartOpensTheServersPageAndKeepsTheFlow) {
  {
    std::lock_guard lock(st->pending_connect.mutex);
    // Plants a pending connect flow so the test can show that starting a sign-on drops it.
    st->pending_connect.value = PendingConnect{base(), "a1", "v", "C", clock->now_monotonic()};
  }
  auto state = start("microsoft");
  const auto page = recording.opener->opened.back();
  EXPECT_TRUE(page.starts_with(base() + "/oauth/microsoft/sso?mode=app&challenge=")) << page;
  // The page state is 32 characters long and is the same value the pending flow keeps.
  EXPECT_EQ(state.size(), 32u);
  ASSERT_TRUE(st->pending_sso.value);
  EXPECT_EQ(st->pending_sso.value->server, base());
  EXPECT_EQ(st->pending_sso.value->state, state);
  EXPECT_TRUE(pkce_matches(st->pending_sso.value->code_verifier, query_of(page)["challenge"]));
  EXPECT_FALSE(st->pending_connect.value);

  // An unknown provider drops the pending flow and opens no page: the opened count stays 1.
  EXPECT_EQ(rejected(call("auth_sso_start", {{"provider", "slack"}})), "unknown sign-in provider");
  EXPECT_FALSE(st->pending_sso.value);
  EXPECT_EQ(recording.opener->opened.size(), 1u);

  recording.opener->failure = "no browser here";
  // When the opener fails, its message is the error, yet the new flow is kept. The e-mail ends the
  // address percent-encoded, with '.' encoded as %2E.
  EXPECT_EQ(rejected(call("auth_sso_start", {{"provider", "saml"}, {"email", "a@b.c"}})), "no browser here");
  EXPECT_TRUE(st->pending_sso.value);
  EXPECT_TRUE(recording.opener->opened.back().ends_with("&email=a%40b%2Ec"));
}

TEST_F(SingleSignOn, CallbackExchangesTheCodeAndSignsIn) {
  auto state = start();
  deep_link("vorn://auth?state=" + state + "&code=code-1");
  // The callback spawns exactly one task, and the exchange happens only when it runs.
  EXPECT_EQ(run_spawned(), 1u);
  EXPECT_EQ(payloads("auth-changed"), std::vector<Json>{Json({{"status", "signed_in"}})});
  EXPECT_EQ(tokens->load(base())->access_token, "sso-access");
  EXPECT_FALSE(st->pending_sso.value);
  EXPECT_EQ(payloads("mac-browser-changed").size(), 1u);
  auto body = sent(kTokenSso).at(0).json();
  EXPECT_EQ(body["code"], "code-1");
  EXPECT_EQ(body["state"], state);
  EXPECT_EQ(body["device"], device_info());
  EXPECT_FALSE(body.contains("code_2fa"));
}

TEST_F(SingleSignOn, TwoStepCodeFinishesTheSignOn) {
  set_mode(Mode::two_factor);
  auto state = start();
  // Before any callback there is no code to finish with, so the command refuses without a request.
  EXPECT_EQ(rejected(call("auth_sso_finish", {{"code", "654321"}})), "Start the sign-in again");  // no callback yet
  deep_link("vorn://auth?state=" + state + "&code=code-1");
  run_spawned();
  EXPECT_EQ(payloads("auth-changed"), std::vector<Json>{Json({{"status", "two_factor"}})});
  ASSERT_TRUE(st->pending_sso.value);
  // The callback's code is kept so that the finish command can repeat the exchange with the
  // two-step code.
  EXPECT_EQ(st->pending_sso.value->pending_code, "code-1");

  EXPECT_EQ(rejected(call("auth_sso_finish", {{"code", "111111"}})), "Wrong code");
  // A blank code is trimmed away and the exchange is sent without code_2fa, as the check below
  // shows. The server's 401 resolves as two_factor again.
  EXPECT_EQ(rejected(call("auth_sso_finish", {{"code", "  "}})), R"(resolved {"status":"two_factor"})");
  EXPECT_FALSE(sent(kTokenSso).back().json().contains("code_2fa"));
  ASSERT_TRUE(st->pending_sso.value);
  EXPECT_FALSE(tokens->load(base()));

  // At exactly 600 seconds the flow still finishes; the next test shows 601 refused.
  clock->advance(600s);
  auto r = call("auth_sso_finish", {{"code", " 654321 "}});
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(r->dump(), R"({"status":"signed_in"})");
  EXPECT_EQ(sent(kTokenSso).back().json()["code_2fa"], "654321");
  EXPECT_FALSE(st->pending_sso.value);
  EXPECT_TRUE(tokens->load(base()));
  // Only the callback emitted auth-changed: the command answers through its result.
  EXPECT_EQ(payloads("auth-changed").size(), 1u);  // the command itself emits nothing
}

TEST_F(SingleSignOn, TwoStepCodeAfter601SecondsIsRefused) {
  set_mode(Mode::two_factor);
  auto state = start();
  deep_link("vorn://auth?state=" + state + "&code=code-1");
  run_spawned();
  clock->advance(601s);
  EXPECT_EQ(rejected(call("auth_sso_finish", {{"code", "654321"}})), "Start the sign-in again");
  // The only request is the callback's: the late finish sent nothing.
  EXPECT_EQ(sent(kTokenSso).size(), 1u);
}

TEST_F(SingleSignOn, SetupAnswerHandsOverToEnrolment) {
  set_mode(Mode::setup);
  auto state = start();
  deep_link("vorn://auth?state=" + state + "&code=code-1");
  run_spawned();
  EXPECT_EQ(payloads("auth-changed"), std::vector<Json>{Json({{"status", "setup_two_factor"}})});
  // The single sign-on flow ends and an enrolment takes over. It has no e-mail, so setup accepts
  // any e-mail or none.
  EXPECT_FALSE(st->pending_sso.value);
  ASSERT_TRUE(st->pending_enroll.value);
  EXPECT_EQ(st->pending_enroll.value->enroll_token, "et-sso");
  EXPECT_FALSE(st->pending_enroll.value->email);
  server.on("POST", "/api/portal/2fa/enroll/setup", {FakeVornServer::reply(200, {{"secret", "S"}})});
  EXPECT_TRUE(call("auth_enroll_setup"));
  EXPECT_TRUE(call("auth_enroll_setup", {{"email", "anyone@example.com"}}));
}

TEST_F(SingleSignOn, FailedExchangeAndErrorCallback) {
  auto state = start();
  // A wrong code makes the server refuse, and its detail reaches the front end as an error event.
  deep_link("vorn://auth?state=" + state + "&code=stale-code");
  run_spawned();
  EXPECT_EQ(payloads("auth-changed"),
            std::vector<Json>{Json({{"status", "error"}, {"error", "That sign-in has expired."}})});
  EXPECT_TRUE(st->pending_sso.value);  // the flow stays for a further return

  // An error callback is handled without run_spawned: it emits at once and ends the flow.
  deep_link("vorn://auth?state=" + state + "&error=access_denied");
  EXPECT_EQ(payloads("auth-changed").back().dump(), R"({"status":"error","error":"access_denied"})");
  EXPECT_FALSE(st->pending_sso.value);
  EXPECT_FALSE(tokens->load(base()));
}

TEST_F(SingleSignOn, WrongVerifierFailsTheFakesCheck) {
  auto state = start();
  {
    std::lock_guard lock(st->pending_sso.mutex);
    // The RFC example verifier doesn't match this page's challenge, so the fake refuses the
    // exchange.
    st->pending_sso.value->code_verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  }
  deep_link("vorn://auth?state=" + state + "&code=code-1");
  run_spawned();
  EXPECT_EQ(payloads("auth-changed").back().dump(), R"({"status":"error","error":"PKCE check failed"})");
}

TEST_F(SingleSignOn, CallbackAfter601SecondsIsNoSignOn) {
  auto state = start();
  clock->advance(601s);
  deep_link("vorn://auth?state=" + state + "&code=code-1");
  // A callback older than 600 seconds spawns nothing, sends nothing and emits nothing.
  EXPECT_EQ(run_spawned(), 0u);
  EXPECT_TRUE(sent(kTokenSso).empty());
  EXPECT_TRUE(payloads("auth-changed").empty());
}

TEST_F(SingleSignOn, SameCallbackTwiceRunsOneExchange) {
  auto state = start();
  const std::string address = "vorn://auth?state=" + state + "&code=code-1";
  deep_link(address);
  // The duplicate arrives before the first exchange runs, and a third after it finished. Only one
  // exchange and one event result.
  deep_link(address);
  run_spawned();
  deep_link(address);  // and again after it finished
  run_spawned();
  EXPECT_EQ(sent(kTokenSso).size(), 1u);
  EXPECT_EQ(payloads("auth-changed").size(), 1u);
}

// An exchange still waiting for the server when the flow is abandoned stores nothing.
TEST_F(SingleSignOn, ExchangeOutlivedBySignOutOrNewerSignOnStoresNothing) {
  // Round 0 abandons the flow by signing out, and round 1 by starting a newer sign-on.
  for (int round = 0; round < 2; ++round) {
    // Cleared each round so the event check only sees that round.
    recording.events->events.clear();
    const auto requests_before = server.requests().size();
    auto state = start();
    {
      std::lock_guard lock(script->mutex);
      // Set after start(), so only the callback's exchange is held for 300 ms.
      script->delay = 300ms;
    }
    deep_link("vorn://auth?state=" + state + "&code=code-1");
    // Runs the exchange on another thread so this thread can abandon the flow while the server
    // holds the request.
    auto exchange = std::async(std::launch::async, [this] { run_spawned(); });
    // Ensures the request is already at the server before the flow is abandoned.
    ASSERT_TRUE(server.wait_for_requests(requests_before + 1));
    if (round == 0) {
      ASSERT_TRUE(call("auth_sign_out"));
    } else {
      // The newer flow starts; its page state is not the one the exchange carries.
      ASSERT_TRUE(call("auth_sso_start", {{"provider", "google"}}));
    }
    // Waits for the exchange task to end before checking what it stored.
    exchange.get();
    {
      std::lock_guard lock(script->mutex);
      // Resets the delay so the next round's start runs without it; the round sets it again before
      // its callback.
      script->delay = 0ms;
    }
    EXPECT_FALSE(tokens->load(base())) << round;
    EXPECT_TRUE(payloads("auth-changed").empty()) << round;
  }
}

}  // namespace
}  // namespace vorn::test
