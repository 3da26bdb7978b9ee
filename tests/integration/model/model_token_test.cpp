/*
 * Integration tests for ModelTokenSource, which fetches a model token by POSTing to a fake Vorn
 * server using the access token held in a memory token store, with a manual clock to step time.
 * Each test queues canned answers and reads the token or error sentence fetch returns. They cover
 * lifetime and cache timing, token shape checks, failure sentences, one refresh on 401, sharing of
 * concurrent requests, and keeping the cached token when a forced fetch fails.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "session/model_token.hpp"
#include "support/fake_stores.hpp"
#include "support/fake_vorn_server.hpp"
#include "support/manual_clock.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::FakeVornServer;
constexpr std::string_view kTokenPath = "/api/portal/code/model-token";

// Keeps the model token prefix and pads with 'k' up to size; a size shorter than the prefix cuts
// the prefix instead.
std::string good_token(std::size_t size = 40) {
  std::string token(model_token_prefix());
  token.resize(size, 'k');
  return token;
}

class ModelToken : public ::testing::Test {
 protected:
  FakeVornServer server;
  test::ManualClock clock;
  std::shared_ptr<test::MemoryTokenStore> store = std::make_shared<test::MemoryTokenStore>();
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  // The store is keyed by server URL, so this source only sees sign-ins saved under
  // server.base_url().
  ModelTokenSource source{ModelTokenSource::Options{
      .server = server.base_url(), .assistant = "asst-7", .client = client, .tokens = store, .clock = &clock}};

  void SetUp() override { sign_in("access-1"); }
  // The stored expiry sits 100000 s ahead, so the test loops that move the clock never expire the
  // sign-in itself; the refresh token is always "refresh-1".
  void sign_in(std::string access) {
    ASSERT_TRUE(store->save(server.base_url(), Tokens{std::move(access), "refresh-1", "device-1",
                                                      static_cast<std::uint64_t>(clock.unix_s + 100000)}));
  }
  std::size_t asked() const { return server.count("POST", kTokenPath); }
  // Replaces the canned answers for the token path; asked() counts POSTs that reached it.
  void answer(std::vector<test::CannedAnswer> answers) { server.on("POST", std::string(kTokenPath), std::move(answers)); }
};

// The cases show the lifetime held between 60 and 3600 s, with 300 s for a negative, fractional,
// floating, string or absent expires_in.
TEST_F(ModelToken, AsksWithTheBearerAndAssistantAndKeepsTheTokenForItsLifetime) {
  // expires_in as sent, and the lifetime it gives.
  const std::vector<std::pair<Json, std::int64_t>> cases = {
      {0, 60},         {30, 60},      {60, 60},        {61, 61},   {3600, 3600}, {86400, 3600},
      {-5, 300},       {12.5, 300},   {600.0, 300},    {"300", 300}, {nullptr, 300}};
  for (const auto& [expires_in, lifetime] : cases) {
    SCOPED_TRACE(expires_in.dump());
    // A new source per case so no earlier cache leaks in; it names no assistant, which the body
    // check below relies on.
    ModelTokenSource fresh{ModelTokenSource::Options{
        .server = server.base_url(), .client = client, .tokens = store, .clock = &clock}};
    Json body{{"token", good_token()}};
    if (!expires_in.is_null()) body["expires_in"] = expires_in;
    answer({FakeVornServer::reply(200, body)});
    const std::size_t before = asked();
    ASSERT_EQ(fresh.fetch(false), good_token());
    // Leaves 61 s of lifetime, e.g. 3600 moves the clock 3539 s; for a lifetime of 60 it moves
    // back 1 s.
    clock.unix_s += lifetime - 61;
    EXPECT_EQ(fresh.fetch(false), good_token());
    EXPECT_EQ(asked(), before + 1) << "fresh for more than 60 s: from the cache";
    // Now exactly 60 s remain, which counts as expiring and forces a second request.
    clock.unix_s += 1;
    EXPECT_EQ(fresh.fetch(false), good_token());
    EXPECT_EQ(asked(), before + 2) << "expiring within 60 s: asked again";
  }
  // The last request came from a source with no assistant, so the body carries a null assistant.
  auto request = server.requests().back();
  EXPECT_EQ(request.header("authorization"), "Bearer access-1");
  EXPECT_EQ(request.json(), (Json{{"assistant", nullptr}}));

  answer({FakeVornServer::reply(200, {{"token", good_token()}})});
  ASSERT_TRUE(source.fetch(false));
  EXPECT_EQ(server.requests().back().json(), (Json{{"assistant", "asst-7"}}));
}

TEST_F(ModelToken, RefusesTokensOfTheWrongShape) {
  std::string wrong_prefix = good_token();
  // Flips the first character to one that surely differs from it.
  wrong_prefix[0] = wrong_prefix[0] == 'x' ? 'y' : 'x';
  // 511 characters pass but 512 fail; a 5-character good_token passes while the prefix's first
  // four characters fail, as do a space, a UTF-8 é, a wrong prefix and a number.
  const std::vector<std::pair<Json, bool>> cases = {
      {good_token(511), true},          {good_token(512), false},  {good_token(5), true},
      {std::string(model_token_prefix()).substr(0, 4), false},     {good_token() + " x", false},
      {wrong_prefix, false},            {good_token() + "\xc3\xa9", false}, {42, false}};
  for (const auto& [token, accepted] : cases) {
    SCOPED_TRACE(token.dump());
    answer({FakeVornServer::reply(200, {{"token", token}, {"expires_in", 600}})});
    // Forced so every case reaches the server instead of the token cached by the previous case.
    auto got = source.fetch(true);
    if (accepted) EXPECT_EQ(got, token.get<std::string>());
    else EXPECT_EQ(got, std::unexpected(std::string("Vorn's answer wasn't understood")));
  }
}

TEST_F(ModelToken, ServerRefusalsGiveTheirSentences) {
  const std::string unavailable_503 = "Vorn's model isn't available just now (503)";
  const std::string not_offered = "This Vorn doesn't offer its model to Vorn Desktop yet: choose your own OpenCode setup";
  // A 201 counts as a refusal despite its token; detail is used only when it is a string, and 404
  // or 405 give the not-offered sentence whatever the body.
  const std::vector<std::pair<test::CannedAnswer, std::string>> cases = {
      {FakeVornServer::reply(201, {{"token", good_token()}}), "Vorn's model isn't available just now (201)"},
      {FakeVornServer::reply(201, {{"token", good_token()}, {"detail", "made"}}), "made"},
      {FakeVornServer::reply(404, {{"detail", "nothing here"}}), not_offered},
      {FakeVornServer::reply_text(405, "no"), not_offered},
      {FakeVornServer::reply(503, {{"detail", "busy"}}), "busy"},
      {FakeVornServer::reply(503, {{"detail", 5}}), unavailable_503},
      {FakeVornServer::reply_text(503, "busy"), unavailable_503},
  };
  for (const auto& [reply, text] : cases) {
    SCOPED_TRACE(text);
    answer({reply});
    EXPECT_EQ(source.fetch(false), std::unexpected(text));
  }

  const std::string closed = test::closed_port_url();
  ModelTokenSource nowhere{ModelTokenSource::Options{.server = closed, .client = client, .tokens = store, .clock = &clock}};
  // Without a sign-in saved under the closed URL the sign-in error would show instead of the
  // connection error.
  ASSERT_TRUE(store->save(closed, Tokens{"a", "r", "d", static_cast<std::uint64_t>(clock.unix_s + 1000)}));
  EXPECT_EQ(nowhere.fetch(false),
            std::unexpected(std::string("couldn't connect to Vorn: check the address and your network")));

  // With no stored sign-in the fetch fails with the sign-in sentence.
  store->clear(server.base_url());
  EXPECT_EQ(source.fetch(false), std::unexpected(std::string("Sign in to Vorn to use Vorn's model")));
}

TEST_F(ModelToken, A401RefreshesOnceAndASecond401AsksToSignInAgain) {
  // The refresh endpoint answers only refresh-1, issuing access-2; the 401 answers both the first
  // request and the retry.
  server.serve_token_refresh("refresh-1", FakeVornServer::issued_tokens("access-2", "refresh-2"));
  answer({FakeVornServer::reply(401, {{"detail", "expired"}})});
  EXPECT_EQ(source.fetch(false), std::unexpected(std::string("Sign in to Vorn again to use Vorn's model")));
  // One retry after the refresh, and no more, gives two requests.
  ASSERT_EQ(asked(), 2u);
  auto requests = server.requests();
  std::vector<std::string> bearers;
  for (const auto& r : requests)
    if (r.path == kTokenPath) bearers.push_back(r.header("authorization").value_or(""));
  EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer access-1", "Bearer access-2"}));

  // Refused refresh: the sign-in is gone.
  sign_in("access-3");
  // The refresh token no longer matches, so the refresh is refused and the user must sign in
  // again.
  server.serve_token_refresh("another", Json());
  EXPECT_EQ(source.fetch(false), std::unexpected(std::string("Sign in to Vorn again to use Vorn's model")));

  // 401, then a good answer with the refreshed access token.
  sign_in("access-4");
  server.serve_token_refresh("refresh-1", FakeVornServer::issued_tokens("access-5", "refresh-5"));
  answer({FakeVornServer::reply(401), FakeVornServer::reply(200, {{"token", good_token()}})});
  EXPECT_EQ(source.fetch(false), good_token());
}

TEST_F(ModelToken, ConcurrentCallersShareOneRequest) {
  auto slow = FakeVornServer::reply(200, {{"token", good_token()}, {"expires_in", 600}});
  // Delays the reply head so the second caller arrives while the first request is still open.
  slow.delay_head = 200ms;
  answer({slow});
  std::barrier start(2);
  Result<std::string> got[2];
  std::thread a([&] { start.arrive_and_wait(); got[0] = source.fetch(false); });
  std::thread b([&] { start.arrive_and_wait(); got[1] = source.fetch(false); });
  a.join();
  b.join();
  EXPECT_EQ(got[0], good_token());
  EXPECT_EQ(got[1], good_token());
  EXPECT_EQ(asked(), 1u);
}

// The forced fetch's 503 is returned, yet the next unforced fetch is served from the cache with no
// third request.
TEST_F(ModelToken, AFailedForcedFetchKeepsTheCachedToken) {
  answer({FakeVornServer::reply(200, {{"token", good_token()}, {"expires_in", 600}}),
          FakeVornServer::reply(503, {{"detail", "busy"}})});
  ASSERT_EQ(source.fetch(false), good_token());
  EXPECT_EQ(source.fetch(true), std::unexpected(std::string("busy")));
  EXPECT_EQ(source.fetch(false), good_token());
  EXPECT_EQ(asked(), 2u);
}

}  // namespace
}  // namespace vorn
