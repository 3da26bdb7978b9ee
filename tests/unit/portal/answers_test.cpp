/*
 * Checks how portal answers become JSON: failure answers built from a status and a body, the fixed
 * member order of that form, success bodies chosen by content type, and the content-type and MIME
 * checks. It also checks how portal API addresses are built. Cases compare dumped JSON text, so
 * member order and the absence of members count as much as values.
 */
#include <gtest/gtest.h>

#include "portal/answers.hpp"

namespace vorn {
namespace {

TEST(PortalAnswers, FailureAnswersTakeTheDetailFromTheBody) {
  struct Case {
    int status;
    std::string body;
    Json expected;  // the JSON form
  };
  // detail comes from the body's detail when that is a string. A list of errors is joined with ";
  // ", using each msg that is a string and the error's JSON otherwise, and an empty list gives an
  // empty detail. Any other shape falls back to "<status> error". data holds the parsed body only
  // when the body parses as JSON.
  const Case cases[] = {
      {404, R"({"detail":"no such app"})", {{"status", 404}, {"detail", "no such app"}, {"data", {{"detail", "no such app"}}}}},
      {422, R"({"detail":[{"msg":"bad name","loc":["x"]},{"loc":["y"],"type":"t"}]})",
       {{"status", 422},
        {"detail", R"(bad name; {"loc":["y"],"type":"t"})"},
        {"data", Json::parse(R"({"detail":[{"msg":"bad name","loc":["x"]},{"loc":["y"],"type":"t"}]})")}}},
      {422, R"({"detail":[]})", {{"status", 422}, {"detail", ""}, {"data", {{"detail", Json::array()}}}}},
      {400, R"({"detail":[{"msg":3}]})",
       {{"status", 400}, {"detail", R"({"msg":3})"}, {"data", Json::parse(R"({"detail":[{"msg":3}]})")}}},
      {500, "<html>oops</html>", {{"status", 500}, {"detail", "500 error"}}},
      {302, "", {{"status", 302}, {"detail", "302 error"}}},
      {409, R"({"detail":{"why":"x"}})", {{"status", 409}, {"detail", "409 error"}, {"data", {{"detail", {{"why", "x"}}}}}}},
      {400, R"(["a"])", {{"status", 400}, {"detail", "400 error"}, {"data", {"a"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = answer_for_status(c.status, c.body);
    EXPECT_EQ(portal_answer_json(answer).dump(), c.expected.dump());
  }
}

TEST(PortalAnswers, JsonFormKeepsKeyOrderAndLeavesOutAbsentMembers) {
  // Designated initialisers leave the remaining members at their defaults, and the JSON form
  // leaves those out.
  PortalAnswer answer{.status = 0, .detail = "No answer after 1 seconds", .timeout = true};
  EXPECT_EQ(portal_answer_json(answer).dump(), R"({"status":0,"detail":"No answer after 1 seconds","timeout":true})");
  answer = portal_error(403, "not an address the app may call");
  EXPECT_EQ(portal_answer_json(answer).dump(), R"({"status":403,"detail":"not an address the app may call"})");
}

TEST(PortalAnswers, SuccessBodiesByContentType) {
  struct Case {
    std::string content_type;
    std::string body;
    Json expected;
  };
  // Empty bodies give null. A JSON type is recognised with parameters and with the +json suffix,
  // and a JSON body that fails to parse gives null. With any other type, including a differently
  // cased JSON type, the body comes back as a string.
  const Case cases[] = {
      {"application/json", "", nullptr},
      {"text/plain", "", nullptr},
      {"application/json; charset=utf-8", R"({"b":1,"a":2})", Json::parse(R"({"b":1,"a":2})")},
      {"application/problem+json", R"([1])", Json::array({1})},
      {"application/json", "not json", nullptr},
      {"Application/JSON", R"({"a":1})", Json(R"({"a":1})")},  // the test is case-sensitive
      {"text/plain", "hello", "hello"},
      {"", "a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type + " " + c.body);
    EXPECT_EQ(answer_json(PortalReply{c.content_type, c.body}), c.expected);
  }
}

TEST(PortalAnswers, ContentTypeIsKeptOnlyWhenPlainVisibleAscii) {
  // A tab inside the value is kept, while any non-ASCII or control byte empties the whole value.
  EXPECT_EQ(reply_content_type(std::nullopt), "");
  EXPECT_EQ(reply_content_type("image/png"), "image/png");
  EXPECT_EQ(reply_content_type("text/plain;\tcharset=x"), "text/plain;\tcharset=x");
  EXPECT_EQ(reply_content_type("image/p\xc3\xa9ng"), "");
  EXPECT_EQ(reply_content_type("image/\x01png"), "");
}

TEST(PortalAnswers, AddressesStayExactlyUnderThePortalApi) {
  struct Case {
    std::string base;
    std::string path;
    std::optional<std::string> expected;
  };
  // The base must be a scheme and host with no path or trailing slash. The path must start with
  // '/' and come through URL parsing unchanged. Anything the parser would normalise, re-encode or
  // split off as a fragment gives nullopt, as does an unparsable or empty base.
  const Case cases[] = {
      {"https://vorn.example", "/me", "https://vorn.example/api/portal/me"},
      {"http://127.0.0.1:8080", "/apps/a1?x=1&y=%20", "http://127.0.0.1:8080/api/portal/apps/a1?x=1&y=%20"},
      {"https://vorn.example", "/agents/./x", std::nullopt},        // normalised away
      {"https://vorn.example", "/agents/a1/proxy/{x}", std::nullopt},  // re-encoded by the parser
      {"https://vorn.example", "/me#top", std::nullopt},
      {"https://vorn.example/", "/me", std::nullopt},
      {"https://vorn.example/base", "/me", std::nullopt},
      {"https://vorn.example", "@evil.example/me", std::nullopt},
      {"https://vorn.example", "", std::nullopt},
      {"not a url", "/me", std::nullopt},
      {"", "/me", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    EXPECT_EQ(portal_url(c.base, c.path), c.expected);
  }
}

TEST(PortalAnswers, MimeTypes) {
  // Parameters need both a name and a value, and quoted values may hold spaces. Spaces inside the
  // type and line breaks anywhere are refused.
  for (const char* good : {"image/png", "application/vnd.ms-excel", "text/plain; charset=utf-8",
                           "text/plain;charset=\"a b\"", "audio/webm;codecs=opus"})
    EXPECT_TRUE(is_mime_type(good)) << good;
  for (const char* bad : {"png", "image/", "/png", "image/png; charset", "image/png\r\nx: y", "ima ge/png",
                          "image/png;=x", ""})
    EXPECT_FALSE(is_mime_type(bad)) << bad;
}

}  // namespace
}  // namespace vorn
