/*
 * Exercises the commands that open and close the per-assistant event stream and the browser live
 * stream, through the AppState registries that hold their running tasks. Both routes answer from
 * one numbered_events script built on a shared connection counter, and the events it sends carry a
 * "conn" number that saw_connection matches against. SetUp gives both registries the
 * recorded-pause timing before any stream opens, so reconnects never sleep. Tests check id rules
 * and calls from another window, that opening again replaces a task and silences the old one, and
 * that sign-out or a server change stops every stream with nothing emitted afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "app/command_bodies.hpp"
#include "stream_fixture.hpp"

namespace vorn::test {
namespace {

const std::string kEvents = "/api/portal/agents/a1/proxy/events";
const std::string kSid = "brw_0123456789ab";
const std::string kLive = "/api/portal/agents/a1/proxy/browser/live/" + kSid;

class StreamCommands : public StreamTest {
 protected:
  RecordedPauses pauses;
  // Read by the tests to predict the next connection's number, which is the current value plus
  // one.
  std::shared_ptr<std::atomic<int>> connections = std::make_shared<std::atomic<int>>(0);

  void SetUp() override {
    StreamTest::SetUp();
    st->agent_streams.set_timing(pauses.timing());
    st->live_streams.set_timing(pauses.timing());
    auto numbered = numbered_events(connections);
    // One script instance serves both routes, so connection numbers keep counting across both
    // families of stream.
    server.on("GET", kEvents, numbered);
    server.on("GET", kLive, numbered);
  }
  std::size_t count(std::string_view name) const { return payloads(name).size(); }
  // True once any payload under `name` came from connection n, which shows the stream reached that
  // connection.
  bool saw_connection(std::string_view name, int n) const {
    for (const auto& p : payloads(name))
      if (p.at("event").at("conn") == n) return true;
    return false;
  }
};

TEST_F(StreamCommands, IdsAreCheckedAndOtherWindowsRefused) {
  sign_in();
  ASSERT_TRUE(cmd::events_open(app.call(), *st, "a1"));
  // An 81-character id, a slash and ".." are each refused as "no such assistant", while "a1"
  // opens.
  for (std::string bad : {std::string(81, 'a'), std::string("a/b"), std::string("..")}) {
    auto r = cmd::events_open(app.call(), *st, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "no such assistant");
  }
  // A sid differing from kSid only in letter case, an agent id with a space and a sid one
  // character short are all refused as "no such browser".
  for (auto [agent, sid] : std::vector<std::pair<std::string, std::string>>{
           {"a1", "brw_0123456789AB"}, {"a b", kSid}, {"a1", "brw_0123456789a"}}) {
    auto r = cmd::browser_live_open(app.call(), *st, agent, sid);
    ASSERT_FALSE(r) << agent << " " << sid;
    EXPECT_EQ(r.error().message(), "no such browser");
  }
  // Refused opens register nothing: only the first events_open added a task, and no live stream
  // exists.
  EXPECT_EQ(st->agent_streams.size(), 1u);
  EXPECT_EQ(st->live_streams.size(), 0u);
  EXPECT_TRUE(eventually([&] { return saw_connection("agent-event", 1); }));

  // Closing an id with no task returns null, not an error.
  EXPECT_EQ(cmd::events_close(app.call(), *st, "nobody"), Json(nullptr));
  EXPECT_EQ(cmd::browser_live_close(app.call(), *st, "whatever"), Json(nullptr));
  // From another window every command is refused, closes included, and the event stream opened
  // earlier stays registered.
  for (auto r : {cmd::events_open(app.call_from_other(), *st, "a1"), cmd::events_close(app.call_from_other(), *st, "a1"),
                 cmd::browser_live_open(app.call_from_other(), *st, "a1", kSid),
                 cmd::browser_live_close(app.call_from_other(), *st, kSid)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not allowed from this window");
  }
  EXPECT_EQ(st->agent_streams.size(), 1u);
  EXPECT_EQ(cmd::events_close(app.call(), *st, "a1"), Json(nullptr));
  EXPECT_EQ(st->agent_streams.size(), 0u);
}

TEST_F(StreamCommands, OpeningAgainReplacesTheTaskAndTheFirstFallsSilent) {
  sign_in();
  struct Family {
    std::string event;
    std::string state_event;
    std::function<CommandResult()> open;
  };
  const std::vector<Family> families{
      {"agent-event", "agent-stream", [&] { return cmd::events_open(app.call(), *st, "a1"); }},
      {"browser-live", "browser-live-state", [&] { return cmd::browser_live_open(app.call(), *st, "a1", kSid); }}};
  for (const auto& family : families) {
    SCOPED_TRACE(family.event);
    // The counter already includes the first family's connections, so the second family's first
    // connection follows them.
    const int first = *connections + 1;
    ASSERT_TRUE(family.open());
    ASSERT_TRUE(eventually([&] { return saw_connection(family.event, first); }));
    ASSERT_TRUE(family.open());
    // The mark is taken after the second open has returned. From here on, the first task must emit
    // nothing, neither events nor a closed state.
    const auto mark = emitted().size();
    ASSERT_TRUE(eventually([&] { return saw_connection(family.event, first + 1); }));
    // Leaves the replaced task time to emit anything it still would, so the loop below would catch
    // it.
    std::this_thread::sleep_for(200ms);
    const auto all = emitted();
    for (std::size_t i = mark; i < all.size(); ++i) {
      if (all[i].first == family.event) {
        EXPECT_EQ(all[i].second.at("event").at("conn"), first + 1);
      }
      if (all[i].first == family.state_event) {
        EXPECT_NE(all[i].second.at("state"), "closed");
      }
    }
  }
  // Each family keeps exactly one task after being opened twice.
  EXPECT_EQ(st->agent_streams.size(), 1u);
  EXPECT_EQ(st->live_streams.size(), 1u);
}

TEST_F(StreamCommands, SignOutAndAServerChangeStopEveryStreamSilently) {
  // The logout request is answered 200, so auth_sign_out succeeds and reaches the point where
  // streams are stopped.
  server.on("POST", "/api/portal/logout", {FakeVornServer::reply(200)});
  const std::vector<std::pair<std::string, std::function<CommandResult()>>> closers{
      {"sign-out", [&] { return cmd::auth_sign_out(app.call(), *st); }},
      {"server change", [&] { return cmd::settings_set_server(app.call(), *st, std::string("vorn.example.com")); }}};
  for (const auto& [what, close] : closers) {
    SCOPED_TRACE(what);
    // Reset on each pass, because the server-change closer points the settings elsewhere.
    st->settings.value.server = server.base_url();
    sign_in();
    ASSERT_TRUE(cmd::events_open(app.call(), *st, "a1"));
    ASSERT_TRUE(cmd::browser_live_open(app.call(), *st, "a1", kSid));
    // Both streams must have delivered before closing, so the check below can tell that they
    // really stopped.
    ASSERT_TRUE(eventually([&] { return count("agent-event") > 0 && count("browser-live") > 0; }));
    ASSERT_TRUE(close());
    const auto mark = emitted().size();
    std::this_thread::sleep_for(300ms);
    const auto all = emitted();
    // Anything emitted after the close, even a closed state, fails the test.
    for (std::size_t i = mark; i < all.size(); ++i) ADD_FAILURE() << "sent after closing: " << all[i].first;
    EXPECT_EQ(st->agent_streams.size(), 0u);
    EXPECT_EQ(st->live_streams.size(), 0u);
  }
}

}  // namespace
}  // namespace vorn::test
