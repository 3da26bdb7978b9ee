/*
 * Drives box_events_open through the dispatcher against a fake box server that answers each stream
 * attempt from a scripted list. The fixture replaces the task's sleep with a recorder that returns
 * at once until wait_limit waits have been made, then blocks until stopped, so delay sequences can
 * be read without real waiting and the task freezes at a known point. Streamed "box-stream" states
 * and "box-event" payloads are then compared with the expected sequences.
 */
#include <atomic>
#include <condition_variable>

#include "box_fixture.hpp"

namespace vorn::test {
namespace {

using std::chrono::milliseconds;

// One connection of the box's event stream: a status, then body chunks with
// a pause before each, then the end of the body.
struct StreamAnswer {
  unsigned status = 200;
  std::vector<std::string> chunks;
  // Writing the chunks and then pausing keeps the connection open, so a later reopen or close
  // meets a live stream.
  bool hold = false;  // keeps the connection open after the chunks
};

class BoxEventsTest : public BoxTest {
 protected:
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<milliseconds> waits;
  // With the default of 0, the very first wait would block; waits_after sets the real limit.
  std::size_t wait_limit = 0;

  void SetUp() override {
    BoxTest::SetUp();
    serve_local_box();
    // Records each wait between attempts and returns at once, up to the limit.
    st->boxes->timing.sleep = [this](milliseconds delay, std::stop_token stop) {
      std::unique_lock lock(mutex);
      waits.push_back(delay);
      changed.notify_all();
      // The wait that reaches the limit blocks until a stop request, so the count stays at exactly
      // the limit.
      if (waits.size() < wait_limit) return true;
      changed.wait(lock, stop, [] { return false; });
      return false;
    };
  }
  void TearDown() override { close_all_boxes(*st->boxes); }

  // Answers attempt i with answers[i], the last one from then on.
  void serve_stream(std::vector<StreamAnswer> answers) {
    // Shared by every copy of the handler, so attempts are numbered across connections.
    auto attempt = std::make_shared<std::atomic<std::size_t>>(0);
    server.on("GET", "/api/event", [answers, attempt](const ServerRequest&) {
      // Past the end of the list, every attempt gets the last answer.
      const StreamAnswer& a = answers[std::min(attempt->fetch_add(1), answers.size() - 1)];
      ServerResponse r;
      r.status = a.status;
      r.headers = {{"content-type", "text/event-stream"}};
      r.stream = [a](BodyWriter& w) {
        for (const auto& chunk : a.chunks)
          if (!w.sleep_for(milliseconds(20)) || !w.write(chunk)) return;
        if (a.hold) w.sleep_for(std::chrono::seconds(30));
      };
      return r;
    });
  }
  std::vector<milliseconds> waits_after(std::size_t n) {
    wait_limit = n;
    std::unique_lock lock(mutex);
    // Waits at most 20 seconds; the returned copy may be shorter if fewer waits came.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return waits.size() >= n; });
    return waits;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("box-stream")) out.push_back(p["state"].get<std::string>());
    return out;
  }
};

std::vector<milliseconds> seconds_list(std::initializer_list<int> s) {
  std::vector<milliseconds> out;
  for (int v : s) out.push_back(milliseconds(v * 1000));
  return out;
}

// Seven 503s give 1 through 30, 30; the eighth attempt delivers an event, so the next wait falls
// to 1, then 2. Each failed attempt sends "connecting" twice, so the eighth attempt's states begin
// at index 14.
TEST_F(BoxEventsTest, DelaysGrowOverFailuresAndFallBackAfterAnEvent) {
  std::vector<StreamAnswer> answers(7, StreamAnswer{503});
  answers.push_back({200, {"data: {\"n\":1}\n\n"}});
  answers.push_back({503});
  serve_stream(answers);
  ASSERT_TRUE(call("box_events_open", {{"pid", kPid}}));
  EXPECT_EQ(waits_after(9), seconds_list({1, 2, 4, 8, 16, 30, 30, 1, 2}));
  const auto s = states();
  ASSERT_GE(s.size(), 17u);
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 4),
            (std::vector<std::string>{"connecting", "connecting", "connecting", "connecting"}));
  EXPECT_EQ(std::vector<std::string>(s.begin() + 14, s.begin() + 17),
            (std::vector<std::string>{"connecting", "open", "connecting"}));
  EXPECT_EQ(payloads("box-event"), std::vector<Json>{Json({{"pid", kPid}, {"event", {{"n", 1}}}})});
}

TEST_F(BoxEventsTest, BytesWithoutAnEventDoNotShortenTheWait) {
  // The lone "d" never completes an event, so after the 200 connection the waits keep doubling: 1,
  // 2, 4, 8.
  serve_stream({{503}, {200, {"d"}}});
  ASSERT_TRUE(call("box_events_open", {{"pid", kPid}}));
  EXPECT_EQ(waits_after(4), seconds_list({1, 2, 4, 8}));
}

TEST_F(BoxEventsTest, EventsArriveWholeAndOnlyMessagesWithJson) {
  // The ping event and the non-JSON "hello" are dropped; the last event is split mid-character
  // across two chunks and ends with CRLFs, yet arrives whole.
  serve_stream({{200,
                 {"data: {\"type\":\"x\"}\n\n", "event: ping\ndata: {}\n\n", "data: hello\n\n",
                  "data: {\"t\":\"\xc3", "\xa9\"}\r\n\r\n"}},
                {503}});
  ASSERT_TRUE(call("box_events_open", {{"pid", kPid}}));
  waits_after(1);
  EXPECT_EQ(payloads("box-event"), (std::vector<Json>{Json({{"pid", kPid}, {"event", {{"type", "x"}}}}),
                                                      Json({{"pid", kPid}, {"event", {{"t", "\xc3\xa9"}}}})}));
  bool saw = false;
  for (const auto& r : server.requests()) {
    if (r.path != "/api/event") continue;
    saw = true;
    EXPECT_EQ(r.header("authorization"), "Bearer box-1");
    EXPECT_EQ(r.header("accept"), "text/event-stream");
  }
  EXPECT_TRUE(saw);
}

// 404 ends the task without auth-changed; the 200 ms pause confirms nothing follows "stopped".
TEST_F(BoxEventsTest, SessionAnswersThatEndTheTask) {
  server.on("POST", connect_path(kPid), {FakeVornServer::reply(404, {{"detail", "no such project"}})});
  ASSERT_TRUE(call("box_events_open", {{"pid", kPid}}));
  ASSERT_TRUE(wait_events("box-stream", 2));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "stopped"}));
  EXPECT_TRUE(payloads("auth-changed").empty());

  // With no token stored, the 401 below also raises auth-changed.
  tokens->clear(server.base_url());
  server.on("POST", connect_path(kOtherPid), {FakeVornServer::reply(401, {{"detail", "no"}})});
  ASSERT_TRUE(call("box_events_open", {{"pid", kOtherPid}}));
  ASSERT_TRUE(wait_events("auth-changed", 1));
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "stopped", "connecting", "stopped"}));
}

// The stream's 401 drops the session, so the second attempt posts the session request again.
TEST_F(BoxEventsTest, AStream401ResolvesANewSession) {
  serve_stream({{401}, {503}});
  ASSERT_TRUE(call("box_events_open", {{"pid", kPid}}));
  waits_after(2);
  EXPECT_EQ(server.count("POST", connect_path(kPid)), 2u);
}

TEST_F(BoxEventsTest, OpeningTwiceLeavesOneTaskAndClosingStopsItQuietly) {
  // hold keeps the stream open, so the first task is still alive when the second open replaces it.
  serve_stream({{200, {"data: {}\n\n"}, true}});
  ASSERT_TRUE(call("box_events_open", {{"pid", kPid}}));
  ASSERT_TRUE(wait_events("box-event", 1));
  ASSERT_TRUE(call("box_events_open", {{"pid", kPid}}));
  {
    std::lock_guard lock(st->boxes->subscriptions_mutex);
    EXPECT_EQ(st->boxes->subscriptions.size(), 1u);
  }
  ASSERT_TRUE(call("box_events_close", {{"pid", kPid}}));
  // Closing a pid with no stream still succeeds.
  ASSERT_TRUE(call("box_events_close", {{"pid", kOtherPid}}));
  std::this_thread::sleep_for(milliseconds(200));
  const auto before = events->snapshot().size();
  // No event may arrive after closing, and "stopped" is never sent for a closed stream.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(events->snapshot().size(), before);
  for (const auto& s : states()) EXPECT_NE(s, "stopped");
  EXPECT_EQ(rejected(call("box_events_open", {{"pid", "cp_1"}})), R"("no such project")");
  EXPECT_EQ(rejected(call("box_events_open", {{"pid", kPid}}, "preview-1")), R"("not allowed from this window")");
}

}  // namespace
}  // namespace vorn::test
