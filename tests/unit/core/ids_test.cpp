#include <gtest/gtest.h>

#include "core/ids.hpp"

namespace vorn {
namespace {

TEST(ValidId, AcceptsShortAsciiIdentifiersOnly) {
  const std::string eighty(80, 'a');
  for (const std::string& ok : {std::string("a"), std::string("agent_01.x-y"), eighty, std::string("cp_0123456789")})
    EXPECT_TRUE(valid_id(ok)) << ok;
  for (const std::string& bad : {std::string(""), std::string(81, 'a'), std::string("a b"), std::string("a/b"),
                                 std::string("a%2f"), std::string("\xc3\xa9t\xc3\xa9"), std::string("a\nb")})
    EXPECT_FALSE(valid_id(bad)) << bad;
}

TEST(ValidId, RefusesDotSegmentsThatWouldChangeAServerPath) {
  EXPECT_FALSE(valid_id("."));
  EXPECT_FALSE(valid_id(".."));
  EXPECT_TRUE(valid_id("..."));
  EXPECT_TRUE(valid_id(".a"));
}

TEST(AppRoute, ReadsInAppAddresses) {
  struct Case {
    const char* address;
    std::optional<AppRoute> expected;
  };
  const Case cases[] = {
      {"vorn://chat", AppRoute{"chat", std::nullopt}},
      {"vorn://Chat/abc123", AppRoute{"chat", "abc123"}},
      {"vorn://projects//p1//", AppRoute{"projects", "p1"}},
      {"vorn://chat/a/b", AppRoute{"chat", std::nullopt}},
      {"VORN://TODAY?x=1#y", AppRoute{"today", std::nullopt}},
      {"vorn://needs-you/x", AppRoute{"needs-you", "x"}},
      {"vorn://chat/..", AppRoute{"chat", std::nullopt}},
      {"vorn://ch%61t/1", std::nullopt},
      {"vorn://nowhere/1", std::nullopt},
      {"https://chat/1", std::nullopt},
      {"vorn:chat", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(app_route(c.address), c.expected);
  }
}

}  // namespace
}  // namespace vorn
