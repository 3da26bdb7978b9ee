/*
 * These tests drive `access_token`, `refresh_tokens` and `bearer_header` against a fake server, an
 * in-memory token store and a clock fixed at `kNow`. Each test starts with `old_tokens` saved for
 * the fake server's base URL. Those tokens expire 30 seconds after `kNow`, which puts them inside
 * the refresh window. A test that wants no refresh first moves `expires_at` and saves again.
 * Refresh requests are counted by method and path, so each test can check how many refreshes
 * reached the server.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "auth/server_tokens.hpp"
#include "support/fake_stores.hpp"
#include "support/fake_vorn_server.hpp"
#include "support/fixed_clock.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
// The one time every expiry here is measured from. Expiries are written as offsets from it, such
// as `kNow + 60`.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kRefreshPath = "/api/portal/token/refresh";

class TokenRefresh : public ::testing::Test {
 protected:
  test::FakeVornServer server;
  test::MemoryTokenStore store;
  test::FixedClock clock{kNow};
  HttpClient client;
  std::string base = server.base_url();
  // The expiry of `kNow + 30` is inside the 60-second window. So any test that leaves this value
  // as it is makes `access_token` ask for a refresh.
  Tokens old_tokens{"old-access", "old-refresh", "device-1", static_cast<std::uint64_t>(kNow + 30)};
  Json issued = test::FakeVornServer::issued_tokens("new-access", "new-refresh", 3600, "device-2");

  // The saved copy is a snapshot. A test that changes `old_tokens` must save again, as the first
  // test does, before the store reflects the change.
  void SetUp() override { ASSERT_TRUE(store.save(base, old_tokens)); }
  std::size_t refreshes() const { return server.count("POST", kRefreshPath); }
};

// At 61 seconds from expiry the stored token comes back with no request. At 60 seconds it is
// refreshed, and the new expiry is `kNow + 3600`, taken from the answer's `expires_in` of 3600.
TEST_F(TokenRefresh, RefreshesOnlyWithinSixtySecondsOfExpiry) {
  server.serve_token_refresh("old-refresh", issued);
  old_tokens.expires_at = kNow + 61;
  ASSERT_TRUE(store.save(base, old_tokens));
  auto fresh = access_token(client, store, base, clock);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "old-access");
  EXPECT_EQ(refreshes(), 0u);

  old_tokens.expires_at = kNow + 60;
  ASSERT_TRUE(store.save(base, old_tokens));
  auto renewed = access_token(client, store, base, clock);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(*renewed, "new-access");
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(store.load(base), (Tokens{"new-access", "new-refresh", "device-2", kNow + 3600}));

  // The refresh request carries only the refresh token in a JSON body and has no `authorization`
  // header. It is authenticated by the refresh token alone.
  auto request = server.requests().back();
  EXPECT_EQ(request.json(), (Json{{"refresh_token", "old-refresh"}}));
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("user-agent"), "VornDesktop/0.2.34");
  EXPECT_FALSE(request.header("authorization"));
}

TEST_F(TokenRefresh, ConcurrentCallersShareOneRefresh) {
  // The delay keeps the first refresh in flight while the second caller waits for the lock.
  server.serve_token_refresh("old-refresh", issued, 200ms);
  // The barrier lets both threads go together, so both find the same expiring token. The single
  // counted POST shows the second caller reused the first caller's result.
  std::barrier start(2);
  TokenOutcome outcomes[2];
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) {
    callers[i] = std::thread([&, i] {
      start.arrive_and_wait();
      outcomes[i] = access_token(client, store, base, clock);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(refreshes(), 1u);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(**outcome, "new-access");
  }
}

// With `std::nullopt` the refresh happens even though the stored token is valid for another hour.
TEST_F(TokenRefresh, ACallerWithoutAHeldTokenAlwaysAsks) {
  server.serve_token_refresh("old-refresh", issued);
  old_tokens.expires_at = kNow + 3600;
  ASSERT_TRUE(store.save(base, old_tokens));
  auto outcome = refresh_tokens(client, store, base, std::nullopt, clock);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, "new-access");
  EXPECT_EQ(refreshes(), 1u);
  // A caller holding the now-replaced token gets the stored one without a request.
  auto again = refresh_tokens(client, store, base, "old-access", clock);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, "new-access");
  EXPECT_EQ(refreshes(), 1u);
}

// A 401 gives a successful outcome holding no token, and the stored tokens are gone. Other
// statuses, including a redirect, are errors that name the status and leave the tokens as they
// were.
TEST_F(TokenRefresh, RefusedRefreshSignsOutOtherStatusesKeepTokens) {
  server.on("POST", std::string(kRefreshPath), {test::FakeVornServer::reply(401)});
  auto outcome = access_token(client, store, base, clock);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_FALSE(store.load(base));

  // Saved again because the 401 above cleared the store.
  ASSERT_TRUE(store.save(base, old_tokens));
  for (unsigned status : {403u, 500u, 302u}) {
    server.on("POST", std::string(kRefreshPath), {test::FakeVornServer::reply(status)});
    auto failed = access_token(client, store, base, clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "couldn't reach Vorn (" + std::to_string(status) + ")");
    EXPECT_EQ(store.load(base), old_tokens);
  }
}

// A missing `device_id` or a fractional `expires_in` is rejected. An unknown extra field such as
// `scope` is accepted. A failed save reports an error, and the next call succeeds once saves work
// again.
TEST_F(TokenRefresh, AnswersNotUnderstoodOrNotSavedLeaveTokens) {
  Json no_device = issued;
  no_device.erase("device_id");
  Json fraction = issued;
  fraction["expires_in"] = 3600.5;
  for (const Json& body : {no_device, fraction}) {
    server.on("POST", std::string(kRefreshPath), {test::FakeVornServer::reply(200, body)});
    auto failed = access_token(client, store, base, clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Vorn's answer wasn't understood");
    EXPECT_EQ(store.load(base), old_tokens);
  }
  Json extra = issued;
  extra["scope"] = "all";
  server.on("POST", std::string(kRefreshPath), {test::FakeVornServer::reply(200, extra)});
  store.fail_saves = true;
  auto unsaved = access_token(client, store, base, clock);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), "the credential store refused the entry");
  store.fail_saves = false;
  auto saved = access_token(client, store, base, clock);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, "new-access");
}

// An empty store means signed out. The outcome holds no token and no request is made.
TEST_F(TokenRefresh, NothingStoredMeansNothingAndNoRequest) {
  store.clear(base);
  auto outcome = access_token(client, store, base, clock);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(server.requests().empty());
}

// Each network failure maps to its own sentence. A 200 ms client timeout against a head delayed 2
// s gives the timeout sentence. An answer cut after 10 bytes gives the dropped-connection
// sentence. A closed port gives the connect sentence.
TEST_F(TokenRefresh, NetworkFailuresGiveThePersonsSentences) {
  HttpClient hasty(HttpClient::Options{.timeout = 200ms});
  test::CannedAnswer slow = test::FakeVornServer::reply(200, issued);
  slow.delay_head = 2s;
  server.on("POST", std::string(kRefreshPath), {slow});
  auto timed_out = access_token(hasty, store, base, clock);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Vorn didn't answer in time");

  test::CannedAnswer cut = test::FakeVornServer::reply(200, issued);
  cut.drop_after = 10;
  server.on("POST", std::string(kRefreshPath), {cut});
  auto dropped = access_token(client, store, base, clock);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "The connection to Vorn dropped: check your network and try again");

  const std::string closed = test::closed_port_url();
  ASSERT_TRUE(store.save(closed, old_tokens));
  auto refused = access_token(client, store, closed, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "couldn't connect to Vorn: check the address and your network");
  // The failed origin's entry is separate, so `base`'s tokens stay untouched.
  EXPECT_EQ(store.load(base), old_tokens);
}

// At clock -100, the old expiry of `kNow + 30` still lies ahead, so the stored token is used.
// After a forced refresh, the saved expiry is 3600, the bare `expires_in`, rather than -100 +
// 3600.
TEST_F(TokenRefresh, ClockBefore1970KeepsTokensValidAndSavesExpiresIn) {
  test::FixedClock early(-100);
  server.serve_token_refresh("old-refresh", issued);
  auto stored = access_token(client, store, base, early);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "old-access");
  auto renewed = refresh_tokens(client, store, base, std::nullopt, early);
  ASSERT_TRUE(renewed && *renewed);
  EXPECT_EQ(store.load(base)->expires_at, 3600u);
}

// A token holding CR LF would add a header line, so that send fails. The server records only the
// first, valid request.
TEST_F(TokenRefresh, BearerTokenThatCannotStandInAHeaderFailsTheRequest) {
  server.on("GET", "/api/portal/me", {test::FakeVornServer::reply(200)});
  HttpRequest good{.url = base + "/api/portal/me"};
  bearer_header(good, "abc");
  ASSERT_TRUE(client.send(good));
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer abc");
  HttpRequest bad{.url = base + "/api/portal/me"};
  bearer_header(bad, "abc\r\nx-admin: 1");
  EXPECT_FALSE(client.send(bad));
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace vorn
