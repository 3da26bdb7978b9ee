// notify through the real dispatcher: what reaches the desktop's notifier.
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "support/invoke.hpp"
#include "support/recording_app.hpp"

namespace vorn {
namespace {

// Builds a real dispatcher over the recording app's handle and sends each call through "notify" by
// name, so argument parsing and errors are what a window would get. The state is attached in SetUp
// before any test runs.
class NotifyTest : public ::testing::Test {
 protected:
  test::RecordingApp app;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  Dispatcher dispatcher{app.handle, std::make_shared<WorkerPool>()};
  void SetUp() override { dispatcher.set_state(st); }
  CommandResult notify(Json args) { return testing::invoke(dispatcher, "notify", std::move(args)); }
};

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Limits are 80 characters for the title and 240 for the body, counted as code points. For
// example, 81 four-byte emoji come back as 80 emoji, not 80 bytes. Markup and ampersands in the
// body pass through unescaped, and an empty title stays empty.
TEST_F(NotifyTest, TitleAndBodyAreCutToTheirFirstCharactersNotBytes) {
  struct Row {
    std::string title, body, shown_title, shown_body;
  };
  const std::vector<Row> rows = {
      {repeat("t", 100), repeat("b", 300), repeat("t", 80), repeat("b", 240)},
      {repeat("é", 80), repeat("日", 240), repeat("é", 80), repeat("日", 240)},
      {repeat("😀", 81), repeat("é", 241), repeat("😀", 80), repeat("é", 240)},
      {"", "<b>as written</b> & more", "", "<b>as written</b> & more"},
  };
  for (const auto& row : rows) {
    // Cleared for each row so that index 0 is always this row's note.
    app.desktop->notes.clear();
    ASSERT_EQ(notify({{"title", row.title}, {"body", row.body}}), Json(nullptr));
    ASSERT_EQ(app.desktop->notes.size(), 1u);
    EXPECT_EQ(app.desktop->notes[0].first, row.shown_title);
    EXPECT_EQ(app.desktop->notes[0].second, row.shown_body);
  }
}

// The object form and the two-element array form of approval are both accepted, and each still
// shows only title and body. A malformed approval fails argument parsing, so no third note
// appears.
TEST_F(NotifyTest, ApprovalAndOpenChangeNothingButABadApprovalShowsNothing) {
  ASSERT_TRUE(notify({{"title", "t"}, {"body", "b"}, {"approval", {{"agent_id", "a1"}, {"id", "p1"}}}, {"open", "/chat"}}));
  ASSERT_TRUE(notify({{"title", "t"}, {"body", "b"}, {"approval", {"a1", "p1"}}}));
  EXPECT_EQ(app.desktop->notes, (std::vector<std::pair<std::string, std::string>>{{"t", "b"}, {"t", "b"}}));

  auto refused = notify({{"title", "t"}, {"body", "b"}, {"approval", {{"agent_id", "a1"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid args `approval` for command `notify`: missing field `id`");
  EXPECT_EQ(app.desktop->notes.size(), 2u);
}

TEST_F(NotifyTest, AFailureToShowIsAnsweredWithTheServicesText) {
  // The notifier's own error text comes back unchanged as the command's error.
  app.desktop->notify_failure = "The name org.freedesktop.Notifications was not provided by any .service files";
  auto answer = notify({{"title", "t"}, {"body", "b"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), *app.desktop->notify_failure);
}

}  // namespace
}  // namespace vorn
