#include <gtest/gtest.h>

#include "context/deep_link.hpp"

namespace vorn {
namespace {

TEST(DeepLinkCommandLine, OnlyOneVornAddress) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(deep_link_from_command_line(Args{"vorn-desktop", "vorn://chat/abc"}), "vorn://chat/abc");
  EXPECT_EQ(deep_link_from_command_line(Args{"vorn-desktop", "VORN://today"}), "vorn://today");
  EXPECT_EQ(deep_link_from_command_line(Args{"vorn-desktop"}), std::nullopt);
  EXPECT_EQ(deep_link_from_command_line(Args{"vorn-desktop", "vorn://a", "vorn://b"}), std::nullopt);
  EXPECT_EQ(deep_link_from_command_line(Args{"vorn-desktop", "https://example.com/"}), std::nullopt);
  EXPECT_EQ(deep_link_from_command_line(Args{"vorn-desktop", "chat/abc"}), std::nullopt);
}

}  // namespace
}  // namespace vorn
