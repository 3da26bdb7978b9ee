/*
 * Tests the token helpers: reading the server's token answer, turning it into stored tokens,
 * clamping the clock, choosing network error texts and choosing the server address.
 * issued_from_body accepts either a JSON object with four named fields or a four-element array,
 * and gives one fixed error text for anything else. tokens_from_issued adds expires_in to a Unix
 * time it is given, and unix_now reads a clock and clamps it at zero.
 */
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "auth/server_tokens.hpp"
#include "support/fixed_clock.hpp"

namespace vorn {
namespace {

TEST(Issued, ReadsObjectsInAnyOrderAndTheArrayForm) {
  // Key order and an unknown "extra" key don't matter; each field is taken by its name.
  auto object = issued_from_body(
      R"({"device_id":"d","expires_in":3600,"extra":[1],"refresh_token":"r","access_token":"a"})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->access_token, "a");
  EXPECT_EQ(object->refresh_token, "r");
  EXPECT_EQ(object->expires_in, 3600u);
  EXPECT_EQ(object->device_id, "d");

  // In the array form the order is access token, refresh token, expires_in, device id, and an
  // expires_in of 0 is accepted.
  auto array = issued_from_body(R"(["a","r",0,"d"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->expires_in, 0u);
  EXPECT_EQ(array->device_id, "d");
}

TEST(Issued, RefusesAnswersThatAreNotTokens) {
  // Every body must fail with the same text, whether it lacks a field, has a wrong type, a
  // fraction or negative number, a repeated key, the wrong array length, or is not JSON at all.
  for (std::string_view body : {
           R"({"access_token":"a","refresh_token":"r","expires_in":3600})",                        // no device_id
           R"({"access_token":"a","refresh_token":"r","expires_in":3600.5,"device_id":"d"})",      // fraction
           R"({"access_token":"a","refresh_token":"r","expires_in":-1,"device_id":"d"})",          // negative
           R"({"access_token":"a","refresh_token":"r","expires_in":"3600","device_id":"d"})",      // text
           R"({"access_token":1,"refresh_token":"r","expires_in":3600,"device_id":"d"})",          // number token
           R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_in":1,"device_id":"d"})",  // twice
           R"(["a","r",1])",                                                                        // short array
           R"(["a","r",1,"d","e"])",                                                                // long array
           R"("a")", "", "not json"}) {
    auto issued = issued_from_body(body);
    ASSERT_FALSE(issued) << body;
    EXPECT_EQ(issued.error(), "Vorn's answer wasn't understood") << body;
  }
}

TEST(ServerTokens, UnixNowNeverGoesBelowZero) {
  // A clock before the epoch (-5) reads as 0, so expiry sums never start below zero.
  EXPECT_EQ(unix_now(test::FixedClock(-5)), 0);
  EXPECT_EQ(unix_now(test::FixedClock(1700000000)), 1700000000);
  // With now at 0, expires_at is just expires_in: 0 + 3600 = 3600.
  EXPECT_EQ(tokens_from_issued(Issued{"a", "r", 3600, "d"}, 0).expires_at, 3600u);
}

TEST(ServerTokens, NetworkErrorTextsByWhereTheRequestFailed) {
  const std::string timeout = "Vorn didn't answer in time";
  const std::string connect = "couldn't connect to Vorn: check the address and your network";
  const std::string dropped = "The connection to Vorn dropped: check your network and try again";
  struct Case {
    HttpErrorKind kind;
    std::string text;
  };
  // Both timeout kinds share one text, and an invalid request is shown as a dropped connection;
  // the "detail" string never appears in any text.
  for (const auto& c : {Case{HttpErrorKind::timeout_before_head, timeout}, Case{HttpErrorKind::timeout_in_body, timeout},
                        Case{HttpErrorKind::connect, connect}, Case{HttpErrorKind::dropped, dropped},
                        Case{HttpErrorKind::invalid_request, dropped}}) {
    EXPECT_EQ(network_error_text(HttpError{c.kind, "detail"}), c.text);
  }
  // couldnt_reach_text puts the HTTP status in parentheses after a fixed phrase.
  EXPECT_EQ(couldnt_reach_text(403), "couldn't reach Vorn (403)");
}

TEST(ServerTokens, BaseUrlIsTheStoredServerElseTheDefault) {
  AppState st;
  // A default AppState has no stored server, so the built-in default is used, and that default
  // must be an https address.
  EXPECT_EQ(server_base_url(st), VORN_DEFAULT_SERVER);
  EXPECT_TRUE(std::string_view(VORN_DEFAULT_SERVER).starts_with("https://"));
  st.settings.value.server = "https://vorn.example.com:8443";
  EXPECT_EQ(server_base_url(st), "https://vorn.example.com:8443");
  st.settings.value.server = "";  // written by hand: used as is
  EXPECT_EQ(server_base_url(st), "");
}

}  // namespace
}  // namespace vorn
