// Which flow a vorn:// address belongs to, and what the handler does with it.
// Spawned exchanges are only recorded here; the integration tests run them.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "auth/deep_link.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_app.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh recording app, a manual clock, an empty state and a target whose spawner
// only stores tasks in `spawned`, so tests count started exchanges without running them.
class DeepLink : public ::testing::Test {
 protected:
  DeepLink() {
    // The clock goes into the app handle before the target is built, so freshness checks read the
    // manual clock that tests move with advance.
    app.handle.clock = clock;
    target = DeepLinkTarget{app.handle, st, [this](std::function<void()> task) { spawned.push_back(std::move(task)); }};
  }
  // Fills the pending connection slot under its mutex, with the given state and a start time taken
  // from the manual clock now, so the 600-second window counts from this call.
  void pend_connect(std::string state = "S") {
    std::lock_guard lock(st->pending_connect.mutex);
    st->pending_connect.value = PendingConnect{"https://s", "asst-1", "ver", std::move(state), clock->now_monotonic()};
  }
  // Same for the sign-on slot; the two nullopt fields stay empty in these tests.
  void pend_sso(std::string state = "S") {
    std::lock_guard lock(st->pending_sso.mutex);
    st->pending_sso.value = PendingSignIn{"https://s", "ver", std::move(state), std::nullopt, std::nullopt,
                                          clock->now_monotonic()};
  }
  std::vector<std::pair<std::string, Json>> events() const { return app.events->snapshot(); }
  // Compares the printed form of the payload, so any difference in its text fails, not only in its
  // values.
  void expect_only_event(std::string_view name, const Json& payload) {
    auto seen = events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, name);
    EXPECT_EQ(seen[0].second.dump(), payload.dump());
  }

  test::RecordingApp app;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::vector<std::function<void()>> spawned;
  DeepLinkTarget target;
};

TEST_F(DeepLink, AReportIsHandledWholeOrNotAtAll) {
  // A report is a JSON array of strings; one bad address, a non-string entry, a bare string or
  // broken JSON drops the whole report, with no window raise and no event.
  on_deep_link(target, R"(["vorn://chat/c1", "not a url"])");
  on_deep_link(target, R"(["vorn://chat/c1", 5])");
  on_deep_link(target, R"("vorn://chat/c1")");
  on_deep_link(target, "[oops");
  EXPECT_EQ(app.desktop->presented, 0);
  EXPECT_TRUE(events().empty());

  // Scheme and section host match without regard to case, each address raises the window once, and
  // "settings" with no id gives a null id.
  on_deep_link(target, R"(["VORN://Chat/c1", "vorn://settings"])");
  EXPECT_EQ(app.desktop->presented, 2);
  auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second.dump(), R"({"section":"chat","id":"c1"})");
  EXPECT_EQ(seen[1].second.dump(), R"({"section":"settings","id":null})");
}

TEST_F(DeepLink, EveryAddressBringsTheWindowForward) {
  // Even an unknown host or text that is no address at all raises the window, but sends no event.
  handle_deep_link(target, "vorn://nothing-here");
  handle_deep_link(target, "::");
  EXPECT_EQ(app.desktop->presented, 2);
  EXPECT_TRUE(events().empty());

  // A null state stands for a link that arrives before setup: the window is raised and nothing
  // more happens.
  target.state.reset();  // before setup: forward, but nothing else
  handle_deep_link(target, "vorn://chat");
  EXPECT_EQ(app.desktop->presented, 3);
  EXPECT_TRUE(events().empty());
}

TEST_F(DeepLink, ConnectionReturnWithCodeEmptiesTheSlotAndStartsTheCompletion) {
  pend_connect();
  // An upper-case scheme is accepted; the slot is emptied and no event is sent here, since the
  // result comes from the spawned task.
  handle_deep_link(target, "VORN://connected?state=S&code=c1");
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_FALSE(st->pending_connect.value);
  EXPECT_TRUE(events().empty());
}

TEST_F(DeepLink, ConnectionHostIsComparedWithoutCaseFolding) {
  pend_connect();
  // Unlike the chat host above, "Connected" with a capital C is not the connection host, so
  // nothing is spawned and the slot stays.
  handle_deep_link(target, "vorn://Connected?state=S&code=c1");
  EXPECT_TRUE(spawned.empty());
  EXPECT_TRUE(st->pending_connect.value);
}

TEST_F(DeepLink, ConnectionReturnWithErrorReportsTheFirst300Characters) {
  pend_connect();
  std::string long_error;
  for (int i = 0; i < 400; ++i) long_error += "\xC3\xA9";  // é, two bytes each
  // An error wins over a code, so no exchange starts; 400 two-byte characters (800 bytes) are cut
  // to 300 characters (600 bytes) without splitting one.
  handle_deep_link(target, "vorn://connected?state=S&code=c1&error=" + long_error);
  EXPECT_TRUE(spawned.empty());
  EXPECT_FALSE(st->pending_connect.value);
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "\xC3\xA9";
  expect_only_event("account-connected", Json{{"error", expected}});
}

TEST_F(DeepLink, SignOnReturnsByHostOrByPath) {
  // Three forms count as sign-on returns: the opaque "vorn:auth", host "other" with path
  // "/authority", and a repeated state whose later value matches.
  for (const char* address : {"vorn:auth?state=S&error=denied", "vorn://other/authority?state=S&error=denied",
                              "vorn://auth?error=denied&state=A&state=S"}) {
    // Events are cleared each round so expect_only_event sees only this address's event.
    app.events->events.clear();
    pend_sso();
    handle_deep_link(target, address);
    EXPECT_FALSE(st->pending_sso.value) << address;
    expect_only_event("auth-changed", Json{{"status", "error"}, {"error", "denied"}});
  }
}

TEST_F(DeepLink, ErrorTextIsFormDecoded) {
  pend_sso();
  // Form decoding turns '+' into a space and %21 into '!'.
  handle_deep_link(target, "vorn://auth?state=S&error=a+b%21");
  expect_only_event("auth-changed", Json{{"status", "error"}, {"error", "a b!"}});
}

TEST_F(DeepLink, SignOnCodeStartsOneExchangeAndLeavesTheSlot) {
  pend_sso();
  // An empty error parameter counts as no error, so the code is used; unlike the connection flow,
  // the slot is kept with its state.
  handle_deep_link(target, "vorn://auth?state=S&code=c1&error=");
  ASSERT_EQ(spawned.size(), 1u);
  ASSERT_TRUE(st->pending_sso.value);
  EXPECT_EQ(st->pending_sso.value->state, "S");
  EXPECT_TRUE(events().empty());

  // The same return delivered again does not spend the code a second time.
  handle_deep_link(target, "vorn://auth?state=S&code=c1");
  EXPECT_EQ(spawned.size(), 1u);
  // A new code for the same flow is a new return.
  handle_deep_link(target, "vorn://auth?state=S&code=c2");
  EXPECT_EQ(spawned.size(), 2u);
}

TEST_F(DeepLink, ReturnsThatMatchNoFlowChangeNothing) {
  pend_connect("C");
  pend_sso("S");
  // Each address fails one condition: a wrong, empty or missing state, no code and no error, or a
  // scheme other than vorn.
  for (const char* address : {"vorn://connected?state=X&code=c1", "vorn://auth?state=X&code=c1",
                              "vorn://auth?state=&code=c1", "vorn://auth?code=c1", "vorn://auth?state=S",
                              "vorn://connected?state=C", "https://auth?state=S&code=c1"}) {
    handle_deep_link(target, address);
  }
  EXPECT_TRUE(spawned.empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(st->pending_connect.value);
  EXPECT_TRUE(st->pending_sso.value);
}

TEST_F(DeepLink, ReturnsAreAcceptedFor600SecondsOnly) {
  pend_connect();
  pend_sso();
  // At exactly 600 seconds a return is still accepted.
  clock->advance(600s);
  handle_deep_link(target, "vorn://auth?state=S&code=c1");
  EXPECT_EQ(spawned.size(), 1u);

  // One second later every return, whether code or error, is ignored and no event is sent.
  clock->advance(1s);
  handle_deep_link(target, "vorn://connected?state=S&code=c1");
  handle_deep_link(target, "vorn://auth?state=S&code=c9");
  handle_deep_link(target, "vorn://auth?state=S&error=late");
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(st->pending_connect.value);  // stale records stay until replaced or cleared
  EXPECT_TRUE(st->pending_sso.value);
}

TEST_F(DeepLink, ConnectionIsOfferedBeforeSignOn) {
  pend_connect("S");
  pend_sso("S");
  // When both slots hold state "S", the connection flow takes the return and the sign-on slot is
  // left untouched.
  handle_deep_link(target, "vorn://connected?state=S&error=no");
  expect_only_event("account-connected", Json{{"error", "no"}});
  EXPECT_FALSE(st->pending_connect.value);
  EXPECT_TRUE(st->pending_sso.value);
}

TEST(DeepLinkText, FirstCharsCountsScalarValues) {
  // first_chars counts characters, not bytes: the four-byte sequence counts as one, so a limit of
  // 2 gives "a" plus those four bytes, and an empty input stays empty.
  EXPECT_EQ(first_chars("abc", 2), "ab");
  EXPECT_EQ(first_chars("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars("", 300), "");
}

}  // namespace
}  // namespace vorn
