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
