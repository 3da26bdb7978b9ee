/*
 * Tests serve_live_page_frame, which answers requests for the live page frame, and the
 * page_frame_live command that sets live_frame_flag. The handler reads the global flag on each
 * call, so each case sets the flag first. TearDown clears it so later tests do not start with the
 * flag on. The command goes through a Dispatcher, and its answer is read back through the
 * invocation's resolve callback.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "context/live_frame.hpp"
#include "context/origins.hpp"

namespace vorn {
namespace {

// The document uses location.origin three times, and the handler is expected to replace each use
// with the quoted app origin.
constexpr std::string_view kDocument =
    "<script>const from = location.origin; parent.postMessage(1, location.origin);"
    " parent.postMessage(2, location.origin);</script>";

class LiveFrame : public ::testing::Test {
 protected:
  void TearDown() override { live_frame_flag.store(false); }
};

TEST_F(LiveFrame, ChecksInOrder) {
  struct Case {
    const char* label;
    bool live;
    const char* method;
    const char* address;
    int status;
  };
  const Case cases[] = {
      {"main", false, "GET", "vornpage://localhost/", 403},
      {"preview", true, "GET", "vornpage://localhost/", 403},
      {"Main", true, "GET", "vornpage://localhost/", 403},
      {"main", false, "POST", "vornpage://localhost/x", 403},  // the flag decides before the method
      {"main", true, "POST", "vornpage://localhost/", 405},
      {"main", true, "HEAD", "vornpage://localhost/", 405},
      {"main", true, "OPTIONS", "vornpage://nowhere/x", 405},
      {"main", true, "GET", "vornpage://other/", 404},
      {"main", true, "GET", "vornpage:///", 404},
      {"main", true, "GET", "vornpage://localhost/index.html", 404},
      {"main", true, "GET", "vornpage://localhost/?", 404},
      {"main", true, "GET", "vornpage://localhost/?a=1", 404},
      {"main", true, "GET", "vornpage://localhost/", 200},
      {"main", true, "GET", "vornpage://localhost", 200},
      {"main", true, "GET", "http://vornpage.localhost/", 200},
  };
  for (const auto& c : cases) {
    live_frame_flag.store(c.live);
    auto answer = serve_live_page_frame(c.label, c.method, c.address, kDocument);
    EXPECT_EQ(answer.status, c.status) << c.label << " " << c.method << " " << c.address;
    if (answer.status != 200) {
      EXPECT_TRUE(answer.headers.empty());
      EXPECT_TRUE(answer.body.empty());
    }
  }
}

// A served frame carries exactly these seven headers, in this order.
TEST_F(LiveFrame, ServesTheDocumentWithItsSevenHeadersAndOurOrigin) {
  live_frame_flag.store(true);
  auto answer = serve_live_page_frame("main", "GET", "vornpage://localhost/", kDocument);
  ASSERT_EQ(answer.status, 200);
  std::vector<std::string> names;
  for (const auto& [name, value] : answer.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Cache-Control", "Referrer-Policy",
                                             "X-Content-Type-Options", "X-DNS-Prefetch-Control", "Permissions-Policy",
                                             "Content-Security-Policy"}));
  EXPECT_EQ(answer.headers[0].second, "text/html; charset=utf-8");
  // The policy blocks every fetch and nested frame. It allows only inline script and style and
  // data: images and fonts, lets only the app origin embed the frame, and sandboxes it with
  // scripts alone.
  EXPECT_EQ(answer.headers[6].second,
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src data:; "
            "connect-src 'none'; media-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
            "object-src 'none'; manifest-src 'none'; form-action 'none'; base-uri 'none'; frame-ancestors "
            "vornapp://localhost; sandbox allow-scripts");
  const std::string quoted = "'" + std::string(kAppOrigin) + "'";
  EXPECT_EQ(answer.body.find("location.origin"), std::string::npos);
  // Each of the three location.origin uses (15 characters) becomes the quoted origin, so the body
  // grows by three times the difference in length.
  EXPECT_EQ(answer.body.size(), kDocument.size() + 3 * (quoted.size() - 15));
  EXPECT_NE(answer.body.find("parent.postMessage(2, " + quoted + ")"), std::string::npos);
  EXPECT_TRUE(live_frame_flag.load());  // the handler never changes it
}

// The command is accepted only from the main window and only with a boolean live. The refusals
// leave the flag as it was, which the check after them confirms.
TEST_F(LiveFrame, CommandSwitchesTheFlagOnlyFromMainWithABoolean) {
  Dispatcher dispatcher(AppHandle{}, std::make_shared<WorkerPool>());
  // The answer is read right after dispatch, so only results resolved during dispatch are seen. A
  // call that never resolves reads as a failure named unresolved.
  auto call = [&](const std::string& window, Json args) {
    std::optional<CommandResult> answer;
    Invocation invocation{.command = "page_frame_live",
                          .args = std::move(args),
                          .caller = {.window_label = window},
                          .resolve = [&](CommandResult r) { answer = std::move(r); }};
    EXPECT_TRUE(dispatcher.dispatch(std::move(invocation)));
    return answer.value_or(fail("unresolved"));
  };
  auto on = call("main", {{"live", true}});
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, Json(nullptr));
  EXPECT_TRUE(live_frame_flag.load());

  auto refused = call("preview", {{"live", false}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not allowed from this window");
  auto text = call("main", {{"live", "false"}});
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message().starts_with("invalid args `live` for command `page_frame_live`"));
  auto missing = call("main", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "command page_frame_live missing required key live");
  EXPECT_TRUE(live_frame_flag.load());

  EXPECT_TRUE(call("main", {{"live", false}}));
  EXPECT_FALSE(live_frame_flag.load());
}

}  // namespace
}  // namespace vorn
