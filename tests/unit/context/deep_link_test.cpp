/*
 * Checks how deep links are read and routed. deep_link_from_command_line picks a link from the
 * process arguments. emit_route_deep_link sends recognised routes to an EventSink, and
 * RecordingSink keeps each event for inspection.
 */
#include <gtest/gtest.h>

#include "context/deep_link.hpp"
#include "core/event_sink.hpp"

namespace vorn {
namespace {

struct RecordingSink : EventSink {
  std::vector<std::pair<std::string, Json>> events;
  void emit(std::string_view event, const Json& payload) override { events.emplace_back(event, payload); }
};

// A link is taken only when exactly one argument uses the vorn scheme. The scheme is matched
// without regard to case and returned lower-cased. No link, two links, another scheme or a bare
// path give nullopt.
TEST(DeepLinkCommandLine, OnlyOneVornAddress) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(deep_link_from_command_line(Args{"vorn-desktop", "vorn://chat/abc"}), "vorn://chat/abc");
  EXPECT_EQ(deep_link_from_command_line(Args{"vorn-desktop", "VORN://today"}), "vorn://today");
  EXPECT_EQ(deep_link_from_command_line(Args{"vorn-desktop"}), std::nullopt);
  EXPECT_EQ(deep_link_from_command_line(Args{"vorn-desktop", "vorn://a", "vorn://b"}), std::nullopt);
  EXPECT_EQ(deep_link_from_command_line(Args{"vorn-desktop", "https://example.com/"}), std::nullopt);
  EXPECT_EQ(deep_link_from_command_line(Args{"vorn-desktop", "chat/abc"}), std::nullopt);
}

// Each recognised route becomes one deep-link event with a section and an id, and id is null when
// the link has none. An unknown section such as nowhere emits nothing.
TEST(DeepLinkHook, EmitsInAppRoutes) {
  RecordingSink sink;
  emit_route_deep_link(sink, "vorn://chat/abc");
  emit_route_deep_link(sink, "vorn://today");
  emit_route_deep_link(sink, "vorn://nowhere/1");
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].first, "deep-link");
  EXPECT_EQ(sink.events[0].second.dump(), R"({"section":"chat","id":"abc"})");
  EXPECT_EQ(sink.events[1].second.dump(), R"({"section":"today","id":null})");
}

}  // namespace
}  // namespace vorn
