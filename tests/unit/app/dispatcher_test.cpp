/*
 * Tests how Dispatcher turns an Invocation into a CommandResult: arguments are extracted and
 * checked first with fixed error texts, then callers other than the main window are refused, raw
 * byte payloads and non-window callers are refused through the reply, and an AppState is needed
 * only by commands that take st. The fixture wires one Dispatcher to a RecordingSink and a
 * WorkerPool and gives it fresh state before each test. The WorkerPool and find_folder tests stand
 * on their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/guards.hpp"
#include "support/invoke.hpp"
#include "support/recording_sink.hpp"

namespace vorn {
namespace {

using testing::invoke;

class DispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
  Dispatcher dispatcher{AppHandle{.events = sink}, pool};
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  // State is set after construction; StateIsRequiredOnlyByCommandsThatTakeIt builds a second
  // Dispatcher without this call to see the missing-state error.
  void SetUp() override { dispatcher.set_state(st); }
};

// On a success the EXPECT records a failure and an empty string comes back, so the comparison
// fails too instead of reading error() of a value.
std::string error_of(const CommandResult& r) {
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? "" : r.error().message();
}

TEST_F(DispatcherTest, ArgumentErrorsUseTheShellsTexts) {
  struct Case {
    const char* command;
    Json args;
    const char* expected;
  };
  // Texts matched word for word: a missing required key; a number outside u32's 0 to 4294967295,
  // so -1 and 4294967296 both fail; a string where a number belongs; an enum spelled in the wrong
  // case, since only lowercase names are accepted; and null for a required string or boolean.
  const Case cases[] = {
      {"notify", {{"body", "b"}}, "command notify missing required key title"},
      {"set_badge", {{"count", -1}}, "invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected u32"},
      {"set_badge", {{"count", 4294967296LL}},
       "invalid args `count` for command `set_badge`: invalid value: integer `4294967296`, expected u32"},
      {"set_badge", {{"count", "3"}}, "invalid args `count` for command `set_badge`: invalid type: string \"3\", expected u32"},
      {"settings_set_options", {{"defaultAgent", "Codex"}},
       "invalid args `defaultAgent` for command `settings_set_options`: unknown variant `Codex`, expected one of "
       "`claude`, `codex`, `opencode`"},
      {"fs_read", {{"folderId", "f"}, {"path", nullptr}},
       "invalid args `path` for command `fs_read`: invalid type: null, expected a string"},
      {"set_demo", {{"on", nullptr}}, "invalid args `on` for command `set_demo`: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(error_of(invoke(dispatcher, c.command, c.args)), c.expected);
  }
}

TEST_F(DispatcherTest, ArgumentErrorsComeBeforeTheWindowCheck) {
  // Called from window preview, yet the reply is the argument error, which shows arguments are
  // checked before the window is.
  EXPECT_EQ(error_of(invoke(dispatcher, "set_badge", {{"count", -1}}, "preview")),
            "invalid args `count` for command `set_badge`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of(invoke(dispatcher, "notify", Json::object(), "preview")), "command notify missing required key title");
}

TEST_F(DispatcherTest, OtherWindowsAreRefusedAsTextOrPortalAnswer) {
  // "Main" differs from "main" only in case, so the window check is exact; an empty window name is
  // refused as well.
  for (const char* window : {"Main", "preview-1", ""}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(error_of(invoke(dispatcher, "folders_list", Json::object(), window)), "not allowed from this window");
    // Portal commands give the same refusal as a JSON value with status 403 and a detail, not as
    // plain text.
    auto portal = invoke(dispatcher, "portal_blob", {{"path", "/x"}}, window);
    ASSERT_FALSE(portal.has_value());
    EXPECT_EQ(portal.error().value, Json({{"status", 403}, {"detail", "not allowed from this window"}}));
  }
}

TEST_F(DispatcherTest, NullOptionalIsTheSameAsAbsent) {
  // Both calls get as far as the window check, so extraction accepted a null session just as it
  // accepted a missing one.
  auto with_null = invoke(dispatcher, "mac_browser_front", {{"session", nullptr}}, "other");
  auto absent = invoke(dispatcher, "mac_browser_front", Json::object(), "other");
  EXPECT_EQ(error_of(with_null), "not allowed from this window");
  EXPECT_EQ(error_of(absent), "not allowed from this window");
}

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  // For an unknown name dispatch returns false and never calls the reply, which would fail the
  // test if it did.
  Invocation inv{"App_State", Json::object(), false, Caller{"main", true}, [](CommandResult) { FAIL(); }};
  EXPECT_FALSE(dispatcher.dispatch(std::move(inv)));
}

TEST_F(DispatcherTest, RawBytesAndNonWindowCallersAreRefused) {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  // The third field true marks a bytes payload; dispatch still takes the call and returns true,
  // and the refusal arrives through the reply.
  Invocation bytes{"open_link", Json::object(), true, Caller{"main", true},
                   [promise](CommandResult r) { promise->set_value(std::move(r)); }};
  ASSERT_TRUE(dispatcher.dispatch(std::move(bytes)));
  EXPECT_EQ(error_of(promise->get_future().get()),
            "command open_link expected a value for key url but the IPC call used a bytes payload");

  auto promise2 = std::make_shared<std::promise<CommandResult>>();
  // The name is main, but with the second Caller field false the call is refused as coming from
  // something other than a webview window.
  Invocation webview{"folders_list", Json::object(), false, Caller{"main", false},
                     [promise2](CommandResult r) { promise2->set_value(std::move(r)); }};
  ASSERT_TRUE(dispatcher.dispatch(std::move(webview)));
  EXPECT_EQ(error_of(promise2->get_future().get()), "current webview is not a WebviewWindow");
}

TEST_F(DispatcherTest, StateIsRequiredOnlyByCommandsThatTakeIt) {
  // Built without set_state: folders_list takes st, so its error must name both st and the
  // command.
  Dispatcher no_state{AppHandle{.events = sink}, pool};
  auto r = invoke(no_state, "folders_list");
  EXPECT_NE(error_of(r).find("st"), std::string::npos);
  EXPECT_NE(error_of(r).find("folders_list"), std::string::npos);
  // set_badge takes no state: it gets past extraction to its window check.
  EXPECT_EQ(error_of(invoke(no_state, "set_badge", {{"count", 1}}, "x")), "not allowed from this window");
}

TEST_F(DispatcherTest, AsyncCommandsResolveOnAWorkerThread) {
  auto caller = std::this_thread::get_id();
  auto promise = std::make_shared<std::promise<std::thread::id>>();
  // The reply records the thread it runs on; window x is refused, but the reply must still come
  // from a thread other than the test's own, showing the command ran on the pool.
  Invocation inv{"folder_pick", Json::object(), false, Caller{"x", true},
                 [promise](CommandResult) { promise->set_value(std::this_thread::get_id()); }};
  ASSERT_TRUE(dispatcher.dispatch(std::move(inv)));
  EXPECT_NE(promise->get_future().get(), caller);
}

TEST(WorkerPool, ABlockedTaskDoesNotStarveOthers) {
  WorkerPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> done = 0;
  // Four tasks block until release is set, yet the quick task must run within ten seconds, so four
  // blocked tasks can't hold every thread that could run it.
  for (int i = 0; i < 4; ++i) pool.submit([released] { released.wait(); });
  std::promise<void> quick;
  pool.submit([&] {
    ++done;
    quick.set_value();
  });
  EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.load(), 1);
  // Unblocks the four waiting tasks before the pool's destructor joins its threads.
  release.set_value();
}

TEST(WorkerPool, DestructionRunsQueuedTasksAndJoins) {
  std::atomic<int> ran = 0;
  {
    // ran is read after the closing brace, once the destructor has returned, so all 50 queued
    // increments must have run by then.
    WorkerPool pool(std::chrono::milliseconds(5));
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(Guards, FindFolderGivesTheFirstMatch) {
  AppState st;
  // Two folders share the id a, and the first in list order, /one, is found; ids match case by
  // case, and an empty id matches none, with the same error text.
  st.settings.value.folders = {{"a", "/one", "one"}, {"b", "/two", "two"}, {"a", "/three", "three"}};
  auto found = find_folder(st, "a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "/one");
  EXPECT_EQ(find_folder(st, "").error(), "that folder isn't in your list");
  EXPECT_EQ(find_folder(st, "A").error(), "that folder isn't in your list");
}

}  // namespace
}  // namespace vorn
