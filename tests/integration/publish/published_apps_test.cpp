// Listing, deleting and the availability check of published apps against the fake server.
#include <gtest/gtest.h>

#include "integration/portal/portal_fixture.hpp"

namespace vorn::test {
namespace {

// Both the list and the availability check use GET on this path.
constexpr const char* kApps = "/api/portal/apps";
constexpr const char* kOff = "Publishing isn't switched on for this Vorn yet: its app hosting still has to be set up.";

using PublishedApps = PortalTest;

// Shows that only a 200 whose JSON has "enabled" exactly false turns publishing off. A 0 or a
// missing key does not, and neither does the same body under 500 or 401, or a text body. Being
// signed out gives null without sending anything.
TEST_F(PublishedApps, UnavailableOnlyOnAPositiveRefusal) {
  EXPECT_EQ(call("publish_unavailable", Json::object()).value(), Json(nullptr)) << "signed out";
  EXPECT_EQ(server.requests().size(), 0u);

  sign_in();
  struct Case {
    CannedAnswer answer;
    Json expected;
  };
  const std::vector<Case> cases = {
      {FakeVornServer::reply(200, {{"enabled", false}}), Json(kOff)},
      {FakeVornServer::reply(200, {{"enabled", true}}), nullptr},
      {FakeVornServer::reply(200, Json::object()), nullptr},
      {FakeVornServer::reply(200, {{"enabled", 0}}), nullptr},
      {FakeVornServer::reply(500, {{"enabled", false}}), nullptr},
      {FakeVornServer::reply(401, {{"enabled", false}}), nullptr},
      {FakeVornServer::reply_text(200, "enabled: false"), nullptr},
  };
  for (const auto& c : cases) {
    server.on("GET", kApps, {c.answer});
    EXPECT_EQ(call("publish_unavailable", Json::object()).value(), c.expected) << c.answer.body;
  }
  const auto sent = server.requests();
  // A 401 leads neither to a refresh nor to a second GET.
  ASSERT_EQ(sent.size(), cases.size()) << "one GET each, never a refresh or resend";
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(rejected(call("publish_unavailable", Json::object(), "preview")), "\"not allowed from this window\"");
}

// Entries keep the server's order; unknown keys are dropped, an integer time comes back as 17.0,
// and a missing visibility or time becomes null.
TEST_F(PublishedApps, ListReadsEntriesInTheServersOrder) {
  sign_in();
  server.on("GET", kApps,
            {FakeVornServer::reply_text(
                200, R"({"apps":[{"id":"a1","name":"one","url":"https://one.example","visibility":"public","deployed_at":17,"extra":1},)"
                     R"({"id":"a2","name":"two","url":"u2","visibility":null,"deployed_at":1.5},)"
                     R"({"id":"a3","name":"three","url":"u3"}]})")});
  auto listed = call("apps_list", Json::object());
  ASSERT_TRUE(listed) << rejected(listed);
  EXPECT_EQ(listed->dump(),
            R"([{"id":"a1","name":"one","url":"https://one.example","visibility":"public","deployed_at":17.0},)"
            R"({"id":"a2","name":"two","url":"u2","visibility":null,"deployed_at":1.5},)"
            R"({"id":"a3","name":"three","url":"u3","visibility":null,"deployed_at":null}])");
}

TEST_F(PublishedApps, ListAnswersThatDoNotFit) {
  sign_in();
  struct Case {
    CannedAnswer answer;
    std::string expected;  // the answer's JSON text, or the rejection
  };
  const std::string wrong = "\"Vorn's answer wasn't understood\"";
  // A missing or non-array "apps", or a top-level array, lists nothing. A bad field type, a
  // missing url or a non-object entry rejects the whole answer rather than skipping one entry. An
  // error status gets its own text.
  const std::vector<Case> cases = {
      {FakeVornServer::reply(200, {{"apps", Json::array()}}), "[]"},
      {FakeVornServer::reply(200, Json::object()), "[]"},
      {FakeVornServer::reply_text(200, "[1]"), "[]"},
      {FakeVornServer::reply_text(200, R"({"apps":[{"id":"a","name":"n","url":"u","deployed_at":"2024-01-01"}]})"), wrong},
      {FakeVornServer::reply_text(200, R"({"apps":[{"id":"a","name":"n","url":"u"},7]})"), wrong},
      {FakeVornServer::reply_text(200, R"({"apps":[{"id":"a","name":"n"}]})"), wrong},
      {FakeVornServer::reply_text(200, R"({"apps":[{"id":"a","name":"n","url":"u","visibility":3}]})"), wrong},
      {FakeVornServer::reply_text(200, R"({"apps":{}})"), wrong},
      {FakeVornServer::reply_text(200, "<html>"), wrong},
      {FakeVornServer::reply(503), "\"Your published apps couldn't be listed just now\""},
  };
  for (const auto& c : cases) {
    server.on("GET", kApps, {c.answer});
    auto r = call("apps_list", Json::object());
    // A rejection is compared as the JSON text of its value.
    EXPECT_EQ(r ? r->dump() : r.error().value.dump(), c.expected) << c.answer.body;
  }
}

TEST_F(PublishedApps, ListAndDeleteRefreshOnceAfterA401) {
  sign_in();
  serve_refresh();
  server.on("GET", kApps, {FakeVornServer::reply(401), FakeVornServer::reply(200, {{"apps", Json::array()}})});
  EXPECT_EQ(call("apps_list", Json::object()).value(), Json::array());
  auto gets = server.requests();
  // The first GET, the refresh request, then the retried GET.
  ASSERT_EQ(gets.size(), 3u);
  // The retry carries the refreshed token.
  EXPECT_EQ(gets[2].header("authorization"), "Bearer tok-2");

  server.on("DELETE", "/api/portal/apps/*", {FakeVornServer::reply(401)});
  ASSERT_TRUE(tokens->save(server.base_url(), Tokens{"tok-9", "ref-9", "dev-1", std::uint64_t(unix_now() + 3600)}));
  // After the 401, the DELETE is not sent a second time and the call asks for sign-in again.
  EXPECT_EQ(rejected(call("app_delete", {{"id", "a1"}})), "\"Sign in to Vorn again\"");
  EXPECT_EQ(server.count("DELETE", "/api/portal/apps/a1"), 1u);
}

TEST_F(PublishedApps, SignedOutAndUnreachable) {
  // Signed out, both calls refuse before any request.
  EXPECT_EQ(rejected(call("apps_list", Json::object())), "\"Sign in to Vorn first\"");
  EXPECT_EQ(rejected(call("app_delete", {{"id", "a1"}})), "\"Sign in to Vorn first\"");
  EXPECT_EQ(server.requests().size(), 0u);

  const std::string nobody = closed_port_url();
  st->settings.value.server = nobody;
  ASSERT_TRUE(tokens->save(nobody, Tokens{"t", "r", "d", std::uint64_t(unix_now() + 3600)}));
  const std::string unreachable = "\"couldn't connect to Vorn: check the address and your network\"";
  EXPECT_EQ(rejected(call("apps_list", Json::object())), unreachable);
  EXPECT_EQ(rejected(call("app_delete", {{"id", "a1"}})), unreachable);
  // An unreachable server leaves the availability check at null rather than an error.
  EXPECT_EQ(call("publish_unavailable", Json::object()).value(), Json(nullptr));
}

TEST_F(PublishedApps, DeleteOutcomes) {
  sign_in();
  // An id of 81 characters, one holding a slash, or an empty one is refused before any request;
  // "my.app_1-x" below shows that dots, underscores, digits and dashes are accepted.
  for (std::string bad : {std::string(81, 'a'), std::string("a/b"), std::string("")})
    EXPECT_EQ(rejected(call("app_delete", {{"id", bad}})), "\"That isn't one of your apps\"") << bad;
  EXPECT_EQ(server.requests().size(), 0u);

  struct Case {
    CannedAnswer answer;
    std::string expected;
  };
  // A 404 counts as deleted, like 204. A string detail, even an empty one, is shown as it is. A
  // non-string detail or a text body falls back to the status text.
  const std::vector<Case> cases = {
      {FakeVornServer::reply_text(204, ""), "null"},
      {FakeVornServer::reply(404, {{"detail", "no such app"}}), "null"},
      {FakeVornServer::reply(403, {{"detail", "not yours"}}), "\"not yours\""},
      {FakeVornServer::reply(403, {{"detail", ""}}), "\"\""},
      {FakeVornServer::reply(500, {{"detail", 5}}), "\"The app couldn't be deleted (500)\""},
      {FakeVornServer::reply_text(502, "<html>bad gateway</html>"), "\"The app couldn't be deleted (502)\""},
  };
  for (const auto& c : cases) {
    server.on("DELETE", "/api/portal/apps/my.app_1-x", {c.answer});
    auto r = call("app_delete", {{"id", "my.app_1-x"}});
    EXPECT_EQ(r ? r->dump() : r.error().value.dump(), c.expected) << c.answer.body;
  }
  // Each case sends exactly one DELETE.
  EXPECT_EQ(server.count("DELETE", "/api/portal/apps/my.app_1-x"), cases.size());
}

}  // namespace
}  // namespace vorn::test
