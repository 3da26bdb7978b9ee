// The pure parts of sign-in: PKCE, the device, answer shaping, token storing,
// request bodies, pending-flow freshness and the sign-in page address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "auth/device_info.hpp"
#include "auth/enroll.hpp"
#include "auth/pkce.hpp"
#include "auth/sign_in.hpp"
#include "auth/sso.hpp"
#include "support/fake_stores.hpp"
#include "support/manual_clock.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(Pkce, ChallengeMatchesTheRfc7636Example) {
  // A fixed verifier and its known challenge pin the exact encoding: 43 characters, with no
  // padding.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshPairsHaveTheirSizesAndDiffer) {
  // Two fresh pairs: the verifier and challenge are 43 characters and the state 32, the challenge
  // comes from the verifier, two calls differ, and every character is a letter, digit, '-' or '_'.
  auto a = make_pkce();
  auto b = make_pkce();
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_EQ(a.state.size(), 32u);
  EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_NE(a.state, b.state);
  for (char c : a.verifier + a.state) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
}

TEST(DeviceInfo, NamesTheComputer) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> system_host;
    std::string name;
  };
  // HOSTNAME is read before COMPUTERNAME, and both before the system host name. An empty HOSTNAME
  // skips COMPUTERNAME but still lets the system name be used, while a HOSTNAME with the stray
  // \xff byte passes on to COMPUTERNAME. Each trailing ".local" is cut (pc.local.local becomes
  // pc), ".localdomain" is kept, and a name that is empty after cutting gives the fixed name
  // alone.
  const Case cases[] = {
      {{{"COMPUTERNAME", "DESK-7"}}, "box", "Vorn Desktop on DESK-7"},
      {{{"HOSTNAME", "mac.local"}}, "box", "Vorn Desktop on mac"},
      {{{"HOSTNAME", "pc.local.local"}}, std::nullopt, "Vorn Desktop on pc"},
      {{{"HOSTNAME", "pc.localdomain"}}, std::nullopt, "Vorn Desktop on pc.localdomain"},
      {{{"HOSTNAME", ".local"}}, std::nullopt, "Vorn Desktop"},
      {{{"HOSTNAME", ""}, {"COMPUTERNAME", "DESK-7"}}, std::nullopt, "Vorn Desktop"},  // set but empty still counts
      {{{"HOSTNAME", "bad\xff"}, {"COMPUTERNAME", "DESK-7"}}, std::nullopt, "Vorn Desktop on DESK-7"},
      // A desktop launch without HOSTNAME: the system's host name, then the fixed name.
      {{}, "box.local", "Vorn Desktop on box"},
      {{{"HOSTNAME", ""}}, "box", "Vorn Desktop on box"},
      {{}, "bad\xff", "Vorn Desktop"},
      {{}, std::nullopt, "Vorn Desktop"},
  };
  for (const auto& c : cases) {
    // The lambda stands in for getenv over the case's map; the platform is "linux" in every case.
    auto info = device_info(
        [&](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        c.system_host);
    EXPECT_EQ(info.dump(), Json({{"name", c.name}, {"platform", "linux"}}).dump()) << c.name;
  }
}

// The program's own reading, without HOSTNAME in its environment.
TEST(DeviceInfo, FallsBackToTheSystemsHostName) {
  // HOSTNAME is saved and put back right after device_info, before any ASSERT below can leave the
  // test with the variable still unset.
  const char* saved = std::getenv("HOSTNAME");
  const std::string saved_text = saved ? saved : "";
  ::unsetenv("HOSTNAME");
  ::unsetenv("COMPUTERNAME");
  const Json info = device_info();
  if (saved) ::setenv("HOSTNAME", saved_text.c_str(), 1);
  char host[256] = {};
  // Passing one byte less than the buffer leaves the last byte zero, so host stays terminated even
  // if the name is cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  ASSERT_NE(host[0], '\0');
  EXPECT_EQ(info["name"], "Vorn Desktop on " + std::string(host));
}

TEST(SignInAnswer, RefusalsAreReadByStatusAndDetail) {
  struct Case {
    int status;
    std::string body;
    std::optional<SignInKind> kind;  // none: a failure with `text`
    std::string text;
  };
  // Only 401 with exactly "2fa_required" means two-factor, and only 403 with "2fa_setup_required"
  // means setup; an enroll_token that is not a string reads as empty. Any other non-empty string
  // detail is shown as is; an empty or non-string detail or a non-JSON error body gives the
  // generic status text, while an unreadable 200 or 204 body gives the answer-not-understood text.
  const Case cases[] = {
      {401, R"({"detail":"2fa_required"})", SignInKind::two_factor, ""},
      {403, R"({"detail":"2fa_setup_required","enroll_token":"et-1"})", SignInKind::setup_two_factor, "et-1"},
      {403, R"({"detail":"2fa_setup_required"})", SignInKind::setup_two_factor, ""},
      {403, R"({"detail":"2fa_setup_required","enroll_token":7})", SignInKind::setup_two_factor, ""},
      {403, R"({"detail":"2fa_required"})", std::nullopt, "2fa_required"},
      {401, R"({"detail":"2fa_setup_required"})", std::nullopt, "2fa_setup_required"},
      {401, R"({"detail":"2FA_REQUIRED"})", std::nullopt, "2FA_REQUIRED"},
      {500, "<html>oops</html>", std::nullopt, "Vorn answered 500"},
      {502, R"({"detail":""})", std::nullopt, "Vorn answered 502"},
      {400, R"({"detail":["x"]})", std::nullopt, "Vorn answered 400"},
      {422, R"({"detail":"That e-mail address and password don't match."})", std::nullopt,
       "That e-mail address and password don't match."},
      {200, "not json", std::nullopt, "Vorn's answer wasn't understood"},
      {204, "", std::nullopt, "Vorn's answer wasn't understood"},
  };
  for (const auto& c : cases) {
    auto outcome = read_sign_in_answer(c.status, c.body);
    if (c.kind) {
      ASSERT_TRUE(outcome) << c.body << ": " << outcome.error();
      EXPECT_EQ(outcome->kind, *c.kind) << c.body;
      EXPECT_EQ(outcome->enroll_token, c.text) << c.body;
      // The two-factor and setup outcomes carry no body.
      EXPECT_TRUE(outcome->body.is_null());
    } else {
      ASSERT_FALSE(outcome) << c.status << " " << c.body;
      EXPECT_EQ(outcome.error(), c.text);
    }
  }
}

TEST(SignInAnswer, ResultJsonCarriesOnlyTheStatus) {
  // Each result holds only its status name, with no tokens or other data.
  EXPECT_EQ(sign_in_result_json(SignInKind::signed_in).dump(), R"({"status":"signed_in"})");
  EXPECT_EQ(sign_in_result_json(SignInKind::two_factor).dump(), R"({"status":"two_factor"})");
  EXPECT_EQ(sign_in_result_json(SignInKind::setup_two_factor).dump(), R"({"status":"setup_two_factor"})");
}

// A memory store, a manual clock and one server address under which store_issued writes.
class StoreIssued : public ::testing::Test {
 protected:
  test::MemoryTokenStore store;
  test::ManualClock clock;
  const std::string base = "https://vorn.example.com";
};

TEST_F(StoreIssued, StoresTokensAndGivesTheRestInSwapRemoveOrder) {
  auto answer = parse_json(
      R"({"access_token":"a","user":{"id":1},"refresh_token":"r","plan":"pro","expires_in":3600,"device_id":"d","last":true})");
  // store_issued takes the four token fields out of the answer, saves them, and returns the
  // remaining keys.
  auto rest = store_issued(*answer, store, base, clock);
  ASSERT_TRUE(rest) << rest.error();
  // access_token's place goes to "last"; the others leave from the end or are swapped in turn.
  EXPECT_EQ(rest->dump(), R"({"last":true,"user":{"id":1},"plan":"pro"})");
  auto stored = store.load(base);
  ASSERT_TRUE(stored);
  // expires_at is the manual clock's Unix seconds plus expires_in, 3600.
  EXPECT_EQ(*stored, (Tokens{"a", "r", "d", static_cast<std::uint64_t>(clock.unix_seconds() + 3600)}));
}

TEST_F(StoreIssued, RefusesIncompleteTokensAndKeepsTheStoredOnes) {
  const Tokens before{"old-a", "old-r", "old-d", 5};
  ASSERT_TRUE(store.save(base, before));
  // A missing refresh token, a fractional or negative expiry, or a null answer each fail before
  // any save, so the earlier tokens stay.
  for (const char* body : {R"({"access_token":"a","expires_in":3600,"device_id":"d"})",
                           R"({"access_token":"a","refresh_token":"r","expires_in":3600.5,"device_id":"d"})",
                           R"({"access_token":"a","refresh_token":"r","expires_in":-1,"device_id":"d"})", "null"}) {
    auto rest = store_issued(*parse_json(body), store, base, clock);
    ASSERT_FALSE(rest) << body;
    EXPECT_EQ(rest.error(), "Vorn's answer wasn't understood");
  }
  EXPECT_EQ(*store.load(base), before);
}

TEST_F(StoreIssued, ReportsTheStoresRefusal) {
  store.fail_saves = true;
  // expires_in is the unsigned 1u so the body is valid and only the store's refusal can fail it.
  auto rest = store_issued(Json{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 1u}, {"device_id", "d"}},
                           store, base, clock);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error(), "the credential store refused the entry");
}

TEST(SignInBody, TrimsEmailAndCodeButNotThePassword) {
  const Json device = {{"name", "Vorn Desktop"}, {"platform", "linux"}};
  // The e-mail is trimmed but keeps its case in the body, the password keeps its spaces, and an
  // all-space code is left out entirely.
  EXPECT_EQ(sign_in_body(" Ann@Example.COM ", " pw ", std::string("  "), device).dump(),
            R"({"email":"Ann@Example.COM","password":" pw ","device":{"name":"Vorn Desktop","platform":"linux"}})");
  EXPECT_EQ(sign_in_body("a@b.c", "pw", std::string(" 123456 "), device)["code"], "123456");
  EXPECT_FALSE(sign_in_body("a@b.c", "pw", std::nullopt, device).contains("code"));
  // normalise_email trims spaces and tabs and lower-cases the whole address.
  EXPECT_EQ(normalise_email(" Ann@Example.COM\t"), "ann@example.com");
}

TEST(PendingFlows, FreshUpTo600SecondsAndStaleAfter) {
  // A steady_clock time point 1000 seconds from its epoch, so the offsets below are exact.
  const auto start = std::chrono::steady_clock::time_point(1000s);
  EXPECT_TRUE(pending_fresh(start, start));
  EXPECT_TRUE(pending_fresh(start, start + 600s));
  // The window is inclusive: exactly 600 s is fresh, a single nanosecond more is stale.
  EXPECT_FALSE(pending_fresh(start, start + 600s + 1ns));
  EXPECT_FALSE(pending_fresh(start, start + 601s));

  PendingSignIn sso{"https://s", "v", "st", std::nullopt, std::nullopt, start};
  EXPECT_TRUE(pending_sso_fresh(sso, start + 600s));
  EXPECT_FALSE(pending_sso_fresh(sso, start + 601s));
}

TEST(PendingFlows, EnrollTokenWantsAFreshRecordAndAFittingEmail) {
  const auto start = std::chrono::steady_clock::time_point(1000s);
  const PendingEnroll from_password{"et", "ann@example.com", start};
  const PendingEnroll from_sso{"et", std::nullopt, start};
  struct Case {
    const PendingEnroll* record;
    std::optional<std::string> email;
    std::chrono::seconds age;
    bool accepted;
  };
  // A record started by password needs a fresh record and an e-mail that matches after
  // normalising; no e-mail is refused. A sign-on record has no e-mail, so any e-mail or none is
  // accepted while fresh.
  const Case cases[] = {
      {&from_password, " ANN@example.com ", 600s, true},
      {&from_password, "ann@example.com", 601s, false},
      {&from_password, "bob@example.com", 0s, false},
      {&from_password, std::nullopt, 0s, false},
      {&from_sso, std::nullopt, 0s, true},
      {&from_sso, "anyone@example.com", 0s, true},
      {&from_sso, std::nullopt, 601s, false},
  };
  for (const auto& c : cases) {
    auto token = fresh_enroll_token(*c.record, c.email, start + c.age);
    EXPECT_EQ(token.has_value(), c.accepted) << c.email.value_or("(none)") << " at " << c.age.count();
    if (token) {
      EXPECT_EQ(*token, "et");
    }
  }
}

TEST(SignInPage, AddressPerProvider) {
  const std::string base = "https://vorn.example.com";
  // The two oauth providers share one path and drop any e-mail given.
  EXPECT_EQ(sso_page_url(base, "google", "CH", "ST", std::nullopt),
            "https://vorn.example.com/oauth/google/sso?mode=app&challenge=CH&app_state=ST");
  EXPECT_EQ(sso_page_url(base, "microsoft", "CH", "ST", "x@y.z"),
            "https://vorn.example.com/oauth/microsoft/sso?mode=app&challenge=CH&app_state=ST");
  // SAML uses /saml/start and always adds an email parameter: the trimmed address is
  // percent-encoded for every byte but letters and digits, so '.', '-', '_', '~' and '@' are all
  // encoded, and no address gives an empty value.
  EXPECT_EQ(sso_page_url(base, "saml", "CH", "ST", " ann.o-k_~@ex.com "),
            "https://vorn.example.com/saml/start?mode=app&challenge=CH&app_state=ST"
            "&email=ann%2Eo%2Dk%5F%7E%40ex%2Ecom");
  EXPECT_EQ(sso_page_url(base, "saml", "CH", "ST", std::nullopt),
            "https://vorn.example.com/saml/start?mode=app&challenge=CH&app_state=ST&email=");
  EXPECT_EQ(sso_page_url(base, "saml", "CH", "ST", "é"),
            "https://vorn.example.com/saml/start?mode=app&challenge=CH&app_state=ST&email=%C3%A9");
  // Provider names match exactly, so an unknown, differently cased, empty or space-padded name
  // gives no address.
  for (const char* provider : {"slack", "Google", "", "saml "}) EXPECT_FALSE(sso_page_url(base, provider, "C", "S", {}));
}

TEST(SignInPage, ExchangeBodySendsTheTwoStepCodeOnlyWhenGiven) {
  PendingSignIn flow{"https://s", "ver", "st", std::nullopt, std::nullopt, {}};
  const Json device = {{"name", "Vorn Desktop"}, {"platform", "linux"}};
  // Without a two-step code the body holds code, verifier, state and device only; an
  // all-whitespace code is treated as none, and any other code is trimmed.
  EXPECT_EQ(sso_exchange_body(flow, "c1", std::nullopt, device).dump(),
            R"({"code":"c1","code_verifier":"ver","state":"st","device":{"name":"Vorn Desktop","platform":"linux"}})");
  EXPECT_FALSE(sso_exchange_body(flow, "c1", std::string(" \t"), device).contains("code_2fa"));
  EXPECT_EQ(sso_exchange_body(flow, "c1", std::string(" 654321 "), device)["code_2fa"], "654321");
}

}  // namespace
}  // namespace vorn
