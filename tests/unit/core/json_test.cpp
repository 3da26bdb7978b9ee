#include <gtest/gtest.h>

#include "core/json.hpp"

namespace vorn {
namespace {

TEST(Json, StrictReaderRefusesDuplicateKeysAtAnyDepth) {
  EXPECT_TRUE(parse_json_strict(R"({"a":1,"b":{"a":2}})"));
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse_json_strict(R"({"x":[{"a":1,"a":1}]})"));
  EXPECT_TRUE(parse_json(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse_json_strict("{} {}"));
  EXPECT_FALSE(parse_json_strict("\"\xff\""));
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Text that nlohmann alone would take (it ends input at a NUL byte and skips a
// byte-order mark), and nesting that would overflow the stack of whoever
// copies or writes the value, are refused by both readers.
TEST(Json, ReadersRefuseNulByteOrderMarkAndDeepNesting) {
  const std::string refused[] = {
      std::string("{\"a\":1}\0garbage", 15), std::string("123\0", 4), std::string("\0", 1),
      std::string("\"a\0b\"", 5), "\xEF\xBB\xBF{}", nested(kMaxJsonDepth + 1),
      "{\"a\":" + nested(kMaxJsonDepth) + "}", nested(50000),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_json_strict(text)) << text.size();
    EXPECT_FALSE(parse_json(text)) << text.size();
  }
  EXPECT_EQ(parse_json(nested(50000)).error(), "JSON nested deeper than 1000 levels");
  EXPECT_TRUE(parse_json_strict(nested(kMaxJsonDepth)));
  EXPECT_TRUE(parse_json_strict("{\"a\":" + nested(kMaxJsonDepth - 1) + "}"));
  EXPECT_TRUE(parse_json(R"({"a":"\u0000"})"));
}

// An object of many keys, its text and its value built member by member
// without any lookup. With `repeat`, "k5" comes again at the end: it keeps
// its first place and takes the last value.
struct ManyKeys {
  std::string text = "{";
  Json value = Json::object();
  ManyKeys(int count, bool repeat) {
    auto& members = value.get_ref<Json::object_t&>();
    for (int i = 0; i < count; ++i) {
      const std::string key = "k" + std::to_string(i);
      const Json member = i % 3 == 0 ? Json(std::to_string(i)) : Json(i);
      text += "\"" + key + "\":" + member.dump() + ",";
      members.emplace_back(key, member);
    }
    if (repeat) {
      text += R"("k5":["again"],)";
      std::next(members.begin(), 5)->second = Json::array({"again"});
    }
    text.back() = '}';
  }
};

TEST(Json, ObjectsOfManyKeysKeepTheirOrderAndRepeatsTheirPlace) {
  const ManyKeys repeated(160000, true);
  auto lenient = parse_json(repeated.text);
  ASSERT_TRUE(lenient) << lenient.error();
  // Compared without printing: megabytes each.
  EXPECT_TRUE(*lenient == repeated.value);
  EXPECT_TRUE(lenient->dump() == repeated.value.dump());
  EXPECT_EQ(parse_json_strict(repeated.text).error(), "duplicate field `k5`");

  const ManyKeys unique(160000, false);
  auto strict = parse_json_strict(R"({"outer":)" + unique.text + R"(,"after":[1]})");
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_TRUE(*strict == (Json{{"outer", unique.value}, {"after", Json::array({1})}}));
}

// A lone surrogate escape is what node writes for text cut inside a pair: the
// lenient reader takes it as U+FFFD, the strict one refuses it.
TEST(Json, LoneSurrogateEscapesReadAsReplacementOnlyInTheLenientReader) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("abc \ud83d")", "abc \uFFFD"},
      {R"("\ude00x")", "\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, then plain letters
  };
  for (const auto& [text, expected] : cases) {
    auto value = parse_json(text);
    ASSERT_TRUE(value) << text << ": " << value.error();
    EXPECT_EQ(*value, expected) << text;
  }
  EXPECT_FALSE(parse_json_strict(R"("abc \ud83d")"));
  EXPECT_FALSE(parse_json(R"("\ud83d\u12")"));  // the escape after it is still read
}

// An error quotes the start of what was wrong, at most 100 bytes of it: a
// megabyte of bad input gives a message of a line.
TEST(Json, ErrorsQuoteOnlyTheStartOfAHugeToken) {
  const std::string digits(1'000'000, '7');
  const std::string letters(1'000'000, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string quoted_start;
  };
  const Case cases[] = {
      {"a number too large", digits, "'7777777777"},
      {"an unended string", "\"" + letters, "'\"aaaaaaaaa"},
      {"a bad escape at a long string's end", "[\"" + letters + "\\q\"]", "'\"aaaaaaaaa"},
      {"a key named twice", "{\"" + letters + "\":1,\"" + letters + "\":2}", "`aaaaaaaaa"},
  };
  const auto check = [](const std::string& error, const std::string& quoted_start) {
    EXPECT_LT(error.size(), 400u) << error.substr(0, 400);
    EXPECT_NE(error.find(quoted_start), std::string::npos) << error.substr(0, 400);
    EXPECT_EQ(error.find(std::string(101, quoted_start.back())), std::string::npos) << error.substr(0, 400);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_json_strict(c.text);
    ASSERT_FALSE(parsed);
    check(parsed.error(), c.quoted_start);
  }
  const auto wrong_type = read_bool(Json(letters));
  ASSERT_FALSE(wrong_type);
  check(wrong_type.error(), "string \"aaaaaaaaa");
  // A short token is quoted whole.
  EXPECT_EQ(parse_json("tru x").error(),
            "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
            "invalid literal; last read: 'tru '");
}

TEST(Json, SwapRemoveMovesTheLastMemberIntoTheGap) {
  Json j = Json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
  EXPECT_TRUE(json_swap_remove(j, "b"));
  EXPECT_EQ(j.dump(), R"({"a":1,"d":4,"c":3})");
  EXPECT_TRUE(json_swap_remove(j, "c"));
  EXPECT_EQ(j.dump(), R"({"a":1,"d":4})");
  EXPECT_FALSE(json_swap_remove(j, "zz"));
}

}  // namespace
}  // namespace vorn
