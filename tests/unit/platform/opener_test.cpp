/*
 * Checks that GioOpener hands an address to its injected launcher only for web and mail addresses,
 * and passes launcher errors back to the caller. The test launcher records each address instead of
 * opening anything, so the record shows exactly what would have been launched.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/opener_gio.hpp"

namespace vorn {
namespace {

TEST(GioOpener, OnlyWebAndMailAddressesReachTheLauncher) {
  std::vector<std::string> launched;
  GioOpener opener([&](const std::string& url) -> Result<void> {
    launched.push_back(url);
    return {};
  });
  // An upper-case scheme is accepted like a lower-case one.
  const std::string opened[] = {
      "https://vorn.example/docs?a=1#top",
      "http://127.0.0.1:8080/",
      "HTTPS://VORN.EXAMPLE/",
      "mailto:help@vorn.example?subject=Hello%20there",
  };
  // These are refused: other schemes, a bare path, a scheme without its separator or with nothing
  // before it, and addresses with a leading space, an inner space or a line break that could
  // smuggle a second address.
  const std::string refused[] = {
      "file:///etc/passwd",
      "vorn://auth?code=1",
      "javascript:alert(1)",
      "ftp://vorn.example/",
      "smb://server/share",
      "/usr/bin/xterm",
      "https",
      "://vorn.example",
      " https://vorn.example/",
      "https://vorn.example/\nfile:///etc/passwd",
      "ht tps://vorn.example/",
      "",
  };
  for (const auto& url : opened) EXPECT_TRUE(opener.open_url(url).has_value()) << url;
  for (const auto& url : refused) {
    auto result = opener.open_url(url);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(result.error(), "only web and mail addresses can be opened");
  }
  // The address goes to the launcher unchanged, as one value.
  EXPECT_EQ(launched, std::vector<std::string>(std::begin(opened), std::end(opened)));
}

TEST(GioOpener, LauncherFailureReachesTheCaller) {
  GioOpener opener([](const std::string&) -> Result<void> {
    return std::unexpected("no application is registered");
  });
  auto result = opener.open_url("https://vorn.example/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no application is registered");
}

}  // namespace
}  // namespace vorn
