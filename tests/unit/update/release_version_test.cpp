// Semantic-version order of release versions.
#include <gtest/gtest.h>

#include "update/release_version.hpp"

namespace vorn {
namespace {

// Each adjacent pair must parse and compare strictly less. This covers numeric parts, pre-release
// identifiers and a release ranking above its pre-releases. Numeric identifiers compare as
// numbers, so beta.2 precedes beta.11. Build metadata takes no part in the order, as the equality
// of "+a" and "+b" confirms.
TEST(ReleaseVersion, OrdersAsSemanticVersionsDo) {
  // Ascending: the semantic-versioning precedence example, with build metadata mixed in.
  const std::vector<std::string> ascending = {"0.9.10",        "0.10.2",       "1.0.0-alpha",  "1.0.0-alpha.1",
                                              "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                                              "1.0.0-rc.1",    "1.0.0+build.7", "1.0.1",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto lower = parse_release_version(ascending[i]);
    auto higher = parse_release_version(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(*parse_release_version("1.0.0+a"), *parse_release_version("1.0.0+b"));
}

// Refused inputs are: too few or too many parts, leading zeros, an empty pre-release, build or
// identifier, a "v" prefix, a trailing space, and slashes.
TEST(ReleaseVersion, RefusesWhatIsNotASemanticVersion) {
  for (const char* text : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "v1.0.0",
                           "1.0.0+", "1.0.0 ", "../1.0.0", "1.0.0-a/b"})
    EXPECT_FALSE(parse_release_version(text)) << text;
}

}  // namespace
}  // namespace vorn
