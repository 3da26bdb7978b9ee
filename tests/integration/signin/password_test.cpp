// Password sign-in, two-step codes and two-step enrolment against the fake server.
#include <future>

#include "signin_fixture.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
// Paths on the fake server. sent() and server.count() match them exactly against what the program
// posts.
constexpr std::string_view kLogin = "/api/portal/login";
constexpr std::string_view kEnable = "/api/portal/2fa/enroll/enable";
constexpr std::string_view kSetup = "/api/portal/2fa/enroll/setup";

class PasswordSignIn : public SignInTest {
 protected:
  // The defaults are padded, and the e-mail is mixed-case, so tests can see what the program
  // changes. The request keeps the e-mail's case but trims it, and it sends the password
  // untouched.
  CommandResult sign_in(Json args = {{"email", " Ann@Example.COM "}, {"password", " p w "}}) {
    return call("auth_sign_in", std::move(args));
  }
};

TEST_F(PasswordSignIn, SignedInStoresTokensAndSendsTheRequestAsTyped) {
  Json answer = issued("a-1");
  answer["user"] = "ann";
  server.on("POST", std::string(kLogin), {FakeVornServer::reply(200, answer)});
  {
    // Plants a pending single sign-on under its mutex, so the check below can show that a
    // successful password sign-in drops it.
    std::lock_guard lock(st->pending_sso.mutex);
    st->pending_sso.value = PendingSignIn{base(), "v", "S", std::nullopt, std::nullopt, clock->now_monotonic()};
  }
  // The code " 123456 " is trimmed to "123456" in the request body below.
  auto r = sign_in({{"email", " Ann@Example.COM "}, {"password", " p w "}, {"code", " 123456 "}});
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(r->dump(), R"({"status":"signed_in"})");
  // The expiry is the clock's Unix seconds plus the 3600 from issued(). The refresh token and
  // device come from issued() as well.
  EXPECT_EQ(tokens->load(base()), (Tokens{"a-1", "r-1", "dev-1", std::uint64_t(clock->unix_seconds() + 3600)}));
  EXPECT_FALSE(st->pending_sso.value);  // a password sign-in abandons the single sign-on
  // Only a successful sign-in emits this event; the outcomes test expects none after any failure.
  EXPECT_EQ(payloads("mac-browser-changed").size(), 1u);

  auto request = sent(kLogin).at(0);
  EXPECT_EQ(request.body, Json({{"email", "Ann@Example.COM"},
                                {"password", " p w "},
                                {"device", device_info()},
                                {"code", "123456"}})
                              .dump());
  // The login request carries no bearer: it is sent before any token exists.
  EXPECT_FALSE(request.header("authorization"));
  EXPECT_EQ(request.header("content-type"), "application/json");
}

TEST_F(PasswordSignIn, OutcomesOfTheLoginRoute) {
  struct Case {
    CannedAnswer answer;
    std::string result;  // resolved JSON or the failure text
  };
  // Status and detail together pick the outcome. 401 with 2fa_required resolves as two_factor, and
  // 403 with 2fa_setup_required resolves as setup_two_factor. 403 with 2fa_required fails with the
  // detail as text. A non-JSON 500 gives a generic text. A 200 lacking the refresh token that
  // issued() sends is not understood, and neither is a plain-text 200.
  const Case cases[] = {
      {FakeVornServer::reply(401, {{"detail", "2fa_required"}}), R"(resolved {"status":"two_factor"})"},
      {FakeVornServer::reply(403, {{"detail", "2fa_setup_required"}}), R"(resolved {"status":"setup_two_factor"})"},
      {FakeVornServer::reply(403, {{"detail", "2fa_required"}}), "2fa_required"},
      {FakeVornServer::reply_text(500, "<html>down</html>"), "Vorn answered 500"},
      {FakeVornServer::reply(422, {{"detail", "Wrong e-mail or password."}}), "Wrong e-mail or password."},
      {FakeVornServer::reply(200, {{"access_token", "a"}, {"expires_in", 1u}, {"device_id", "d"}}),
       "Vorn's answer wasn't understood"},
      {FakeVornServer::reply_text(200, "ok"), "Vorn's answer wasn't understood"},
  };
  for (const auto& c : cases) {
    // Each case registers its own single answer just before its call.
    server.on("POST", std::string(kLogin), {c.answer});
    auto r = sign_in();
    EXPECT_EQ(r ? "resolved " + r->dump() : r.error().message(), c.result) << c.answer.body;
    // No case stores tokens, not even the two that resolve.
    EXPECT_FALSE(tokens->load(base())) << c.answer.body;
  }
  EXPECT_TRUE(payloads("mac-browser-changed").empty());
}

TEST_F(PasswordSignIn, NetworkFailuresAndOtherWindows) {
  // A closed port makes the connection itself fail, which has its own message.
  st->settings.value.server = closed_port_url();
  auto r = sign_in();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "couldn't connect to Vorn: check the address and your network");

  st->settings.value.server = base();
  // The address is valid again, so the refusal below comes from the window name alone. The empty
  // request log shows it happens before anything is sent.
  r = call("auth_sign_in", {{"email", "a@b.c"}, {"password", "p"}}, "preview-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not allowed from this window");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PasswordSignIn, StoreRefusalIsTheFailure) {
  server.on("POST", std::string(kLogin), {FakeVornServer::reply(200, issued())});
  // The server grants the sign-in, yet the store's refusal is what the command reports.
  tokens->fail_saves = true;
  auto r = sign_in();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the credential store refused the entry");
}

class Enrolment : public PasswordSignIn {
 protected:
  // A password sign-in that leaves enrolment token "et-1" for ann@example.com.
  void start_enrolment() {
    server.on("POST", std::string(kLogin),
              {FakeVornServer::reply(403, {{"detail", "2fa_setup_required"}, {"enroll_token", "et-1"}})});
    ASSERT_TRUE(sign_in());
    ASSERT_TRUE(st->pending_enroll.value);
    EXPECT_EQ(st->pending_enroll.value->email, "ann@example.com");
  }
  CommandResult finish(std::string code, Json email = "ann@example.com") {
    Json args = {{"code", std::move(code)}};
    // Passing a null Json leaves the e-mail out of the arguments altogether.
    if (!email.is_null()) args["email"] = email;
    return call("auth_enroll_finish", args);
  }
};

TEST_F(Enrolment, SetupGivesSecretAndAddressOnly) {
  start_enrolment();
  // Two queued answers. The first has an unknown "extra" field, which the result drops. The second
  // lacks otpauth_uri, which comes back as null.
  server.on("POST", std::string(kSetup),
            {FakeVornServer::reply(200, {{"otpauth_uri", "otpauth://x"}, {"secret", "SEC"}, {"extra", 1}}),
             FakeVornServer::reply(200, {{"secret", "SEC"}})});
  auto r = call("auth_enroll_setup", {{"email", " ANN@example.com"}});
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(r->dump(), R"({"secret":"SEC","otpauth_uri":"otpauth://x"})");
  // The setup request carries only the enrolment token, not the e-mail.
  EXPECT_EQ(sent(kSetup).at(0).body, R"({"enroll_token":"et-1"})");
  r = call("auth_enroll_setup", {{"email", "ann@example.com"}});  // the slot is kept for a further fetch
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(r->dump(), R"({"secret":"SEC","otpauth_uri":null})");
}

TEST_F(Enrolment, SetupRefusals) {
  start_enrolment();
  server.on("POST", std::string(kSetup), {FakeVornServer::reply(400, {{"detail", ""}}),
                                          FakeVornServer::reply(400, {{"detail", 3}}),
                                          FakeVornServer::reply_text(502, "bad gateway")});
  // A string detail becomes the message as it stands, even when empty. A non-string detail and a
  // non-JSON 502 both give the generic text.
  EXPECT_EQ(rejected(call("auth_enroll_setup", {{"email", "ann@example.com"}})), "");
  EXPECT_EQ(rejected(call("auth_enroll_setup", {{"email", "ann@example.com"}})), "Couldn't start two-step sign-in");
  EXPECT_EQ(rejected(call("auth_enroll_setup", {{"email", "ann@example.com"}})), "Couldn't start two-step sign-in");
  // Neither a different e-mail nor a missing one is sent. Only the first three calls reached the
  // server, as the count below shows.
  EXPECT_EQ(rejected(call("auth_enroll_setup", {{"email", "bob@example.com"}})),
            "Sign in again to set up two-step sign-in");
  EXPECT_EQ(rejected(call("auth_enroll_setup")), "Sign in again to set up two-step sign-in");
  EXPECT_EQ(sent(kSetup).size(), 3u);
}

TEST_F(Enrolment, FinishSignsInAndGivesRecoveryCodes) {
  start_enrolment();
  Json answer = issued("enrolled");
  answer["recovery_codes"] = {"r1", "r2"};
  // The second answer, for the second enrolment below, has no recovery_codes, which comes back as
  // an empty list.
  server.on("POST", std::string(kEnable), {FakeVornServer::reply(200, answer), FakeVornServer::reply(200, issued())});
  // Only the outer spaces are trimmed: the request below carries "123 456".
  auto r = finish(" 123 456 ");
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(r->dump(), R"({"recovery_codes":["r1","r2"]})");
  EXPECT_EQ(tokens->load(base())->access_token, "enrolled");
  // Success consumes the pending enrolment, so the second round must start a new one.
  EXPECT_FALSE(st->pending_enroll.value);
  EXPECT_EQ(sent(kEnable).at(0).body,
            Json({{"enroll_token", "et-1"}, {"code", "123 456"}, {"device", device_info()}}).dump());

  start_enrolment();
  r = finish("1");
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ(r->dump(), R"({"recovery_codes":[]})");
}

TEST_F(Enrolment, RefusedCodeKeepsTheTokenForAnotherTry) {
  start_enrolment();
  server.on("POST", std::string(kEnable),
            {FakeVornServer::reply(400, {{"detail", "That code isn't right."}}),
             FakeVornServer::reply(401, {{"detail", "2fa_required"}}),
             FakeVornServer::reply(403, {{"detail", "2fa_setup_required"}, {"enroll_token", "et-2"}}),
             FakeVornServer::reply(200, issued())});
  // Each queued answer answers one attempt, in order. A 400 detail is passed through.
  EXPECT_EQ(rejected(finish("000000")), "That code isn't right.");
  // Refusals that ask for a code or a set-up again are no success either: nothing is stored.
  EXPECT_EQ(rejected(finish("000001")),
            "That code didn't finish the set-up: enter the current code from your authenticator");
  EXPECT_EQ(rejected(finish("000002")), "Two-step sign-in has to be set up from the start: sign in again");
  // The enrolment token is still "et-1" even though the third refusal carried "et-2".
  EXPECT_EQ(st->pending_enroll.value->enroll_token, "et-1");
  EXPECT_FALSE(tokens->load(base()));
  ASSERT_TRUE(st->pending_enroll.value);
  auto r = finish("123456");
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_TRUE(tokens->load(base()));
}

TEST_F(Enrolment, TokenIsUsableFor600Seconds) {
  start_enrolment();
  server.on("POST", std::string(kSetup), {FakeVornServer::reply(200, {{"secret", "S"}, {"otpauth_uri", "u"}})});
  server.on("POST", std::string(kEnable), {FakeVornServer::reply(200, issued())});
  // At exactly 600 seconds the enrolment is still usable; one more second makes it stale.
  clock->advance(600s);
  EXPECT_TRUE(call("auth_enroll_setup", {{"email", "ann@example.com"}}));
  clock->advance(1s);
  EXPECT_EQ(rejected(call("auth_enroll_setup", {{"email", "ann@example.com"}})),
            "Sign in again to set up two-step sign-in");
  EXPECT_EQ(rejected(finish("123456")), "Sign in again to set up two-step sign-in");
  // Staleness refuses both setup and finish, but doesn't clear the slot. The enable request is
  // never sent.
  EXPECT_TRUE(st->pending_enroll.value);  // stale, but held until cleared
  EXPECT_TRUE(sent(kEnable).empty());
}

// The server switched two-step sign-in on: its recovery codes reach the person
// even when a sign-out while it answered keeps the tokens from being stored.
TEST_F(Enrolment, FinishOutlivedBySignOutStoresNothingButGivesTheCodes) {
  start_enrolment();
  Json enrolled = issued("enrolled");
  enrolled["recovery_codes"] = {"r1", "r2"};
  CannedAnswer slow = FakeVornServer::reply(200, enrolled);
  // Holding the response head for 300 ms lets the sign-out land while the enable request is in
  // flight.
  slow.delay_head = 300ms;
  server.on("POST", std::string(kEnable), {slow});
  const auto before = server.requests().size();
  auto finishing = std::async(std::launch::async, [this] { return finish("123456"); });
  // Waits until the request reached the server, so the sign-out below surely overlaps it.
  ASSERT_TRUE(server.wait_for_requests(before + 1));
  ASSERT_TRUE(call("auth_sign_out"));
  auto r = finishing.get();
  ASSERT_TRUE(r) << rejected(r);
  // The result keeps the codes and adds a message to sign in again, while no tokens are stored.
  EXPECT_EQ(*r, Json({{"recovery_codes", {"r1", "r2"}},
                      {"sign_in_again", "Two-step sign-in is on. Keep your recovery codes, then sign in again"}}));
  EXPECT_FALSE(tokens->load(base()));
}

// Codes issued with tokens that cannot be kept still reach the person; without
// codes the store's failure is the answer.
TEST_F(Enrolment, CodesSurviveAStoreThatRefusesTheTokens) {
  Json enrolled = issued("enrolled");
  enrolled["recovery_codes"] = {"r1"};
  server.on("POST", std::string(kEnable), {FakeVornServer::reply(200, enrolled), FakeVornServer::reply(200, issued())});
  // This is set before start_enrolment. Its 403 path stores no tokens, so only finish meets the
  // refusal.
  tokens->fail_saves = true;
  start_enrolment();
  auto r = finish("123456");
  ASSERT_TRUE(r) << rejected(r);
  EXPECT_EQ((*r)["recovery_codes"], Json({"r1"}));
  EXPECT_EQ((*r)["sign_in_again"], "Couldn't keep the sign-in (the credential store refused the entry). "
                                   "Two-step sign-in is on. Keep your recovery codes, then sign in again");
  // The enrolment is consumed even though the tokens were not kept.
  EXPECT_FALSE(st->pending_enroll.value);
  start_enrolment();
  // The second queued answer has no recovery codes, so the store's refusal alone is the answer.
  EXPECT_EQ(rejected(finish("123456")), "the credential store refused the entry");
}

}  // namespace
}  // namespace vorn::test
