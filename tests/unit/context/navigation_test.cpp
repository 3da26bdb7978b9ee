#include <gtest/gtest.h>

#include "context/live_frame.hpp"
#include "context/navigation.hpp"

namespace vorn {
namespace {

struct Case {
  const char* label;
  bool live;
  const char* address;
  bool allowed;
  const char* opened;  // what reaches the system browser, or nullptr
};

TEST(MainNavigationPolicy, DecidesByLabelFlagAndAddress) {
  const Case cases[] = {
      // Our own pages, whatever the flag, path, query or fragment.
      {"main", false, "vornapp://localhost/index.html", true, nullptr},
      {"main", true, "vornapp://localhost/chat?x=1#y", true, nullptr},
      {"main", false, "vornapp://elsewhere/index.html", false, nullptr},
      // Web addresses go to the browser while live pages are off, nowhere while on.
      {"main", false, "https://example.com/page", false, "https://example.com/page"},
      {"main", false, "http://example.com/", false, "http://example.com/"},
      {"main", true, "https://example.com/page", false, nullptr},
      {"main", false, "https://b\xC3\xBC" "cher.example/a", false, "https://xn--bcher-kva.example/a"},
      // The live frame: only while on, only its exact address.
      {"main", false, "vornpage://localhost/", false, nullptr},
      {"main", true, "vornpage://localhost/", true, nullptr},
      {"main", true, "vornpage://localhost/?x", false, nullptr},
      {"main", true, "vornpage://localhost/#x", false, nullptr},
      {"main", true, "vornpage://localhost/a", false, nullptr},
      {"main", false, "http://vornpage.localhost/", false, nullptr},
      {"main", true, "http://vornpage.localhost/", false, nullptr},
      // about: pages only while on, compared as whole texts.
      {"main", false, "about:blank", false, nullptr},
      {"main", true, "about:blank", true, nullptr},
      {"main", true, "about:srcdoc", true, nullptr},
      {"main", true, "about:blank#x", false, nullptr},
      // Other schemes never.
      {"main", false, "mailto:a@example.com", false, nullptr},
      {"main", false, "file:///etc/passwd", false, nullptr},
      {"main", false, "not an address", false, nullptr},
      // Any other web view is not this policy's business.
      {"preview", false, "file:///etc/passwd", true, nullptr},
      {"Main", false, "https://example.com/", true, nullptr},
  };
  for (const auto& c : cases) {
    live_frame_flag.store(c.live);
    std::vector<std::string> opened;
    bool allowed = main_navigation_policy(c.label, c.address, [&](std::string_view url) { opened.emplace_back(url); });
    EXPECT_EQ(allowed, c.allowed) << c.label << " " << c.live << " " << c.address;
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{}) << c.address;
  }
  live_frame_flag.store(false);
}

}  // namespace
}  // namespace vorn
