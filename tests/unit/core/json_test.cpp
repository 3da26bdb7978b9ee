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
