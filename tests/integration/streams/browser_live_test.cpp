/*
 * Drives browser_live_stream to its end against the fake server for one browser session, with the
 * pauses between attempts recorded instead of waited, then checks what reached the UI.
 * "browser-live" events carry each forwarded payload under "event", and "browser-live-state"
 * events trace connecting, open and the final state with its detail. The LiveStream fixture builds
 * the task from the fixture's source and timing and wires a LiveSink to the recorded events. The
 * sink shares a StreamGate that run_to_end can abort. Tests cover a signed-out start, runs of
 * server errors, refusals, the end on a state other than "handed", and how received chunks reset
 * the back-off.
 */
#include <gtest/gtest.h>

#include "portal/browser_live.hpp"
#include "stream_fixture.hpp"

namespace vorn::test {
namespace {

const std::string kSid = "brw_0123456789ab";
// The route the task requests, built from the same id given to the task, so server.on for this
// path answers this task's connections.
const std::string kLive = "/api/portal/agents/a1/proxy/browser/live/" + kSid;

class LiveStream : public StreamTest {
 protected:
  void run(RecordedPauses& pauses) {
    auto gate = std::make_shared<StreamGate>();
    // timing(pauses) makes every wait a recorded number of seconds instead of a sleep, and the
    // gate is the one run_to_end aborts when the task hangs past 20 s.
    LiveStreamTask task{"a1", kSid, source(), std::make_shared<LiveSink>(app.events, gate), timing(pauses)};
    run_to_end([&] { browser_live_stream(task); }, *gate);
  }
  std::vector<Json> events() const {
    std::vector<Json> out;
    // Unwraps each payload's "event" field, the data the stream forwarded, so tests can compare it
    // with the server's parsed data.
    for (const auto& p : payloads("browser-live")) out.push_back(p.at("event"));
    return out;
  }
  // The last "browser-live-state" as {state, detail}.
  std::pair<std::string, Json> last_state() const {
    auto all = payloads("browser-live-state");
    // With no state event at all, an empty pair comes back, which never equals a real state and
    // detail.
    if (all.empty()) return {};
    return {all.back().at("state").get<std::string>(), all.back().at("detail")};
  }
};

// No sign_in, so no tokens are stored: the whole emitted list is exactly connecting, closed and a
// signed_out auth change, with null details and no request.
TEST_F(LiveStream, SignedOutAtStartClosesAndSaysSo) {
  RecordedPauses pauses;
  run(pauses);
  const Json connecting = {{"agent_id", "a1"}, {"sid", kSid}, {"state", "connecting"}, {"detail", nullptr}};
  const Json closed = {{"agent_id", "a1"}, {"sid", kSid}, {"state", "closed"}, {"detail", nullptr}};
  const std::vector<std::pair<std::string, Json>> expected{
      {"browser-live-state", connecting}, {"browser-live-state", closed}, {"auth-changed", {{"status", "signed_out"}}}};
  EXPECT_EQ(emitted(), expected);
}

TEST_F(LiveStream, SevenFailuresInARowEndTheStream) {
  sign_in();
  // Every attempt gets a 500 and nothing else, so each one counts as a failure in the same series.
  server.on("GET", kLive, {status_only(500)});
  RecordedPauses pauses;
  run(pauses);
  // Seven attempts have six pauses between them: the wait doubles from 2 s and stops growing at 16
  // s, giving 2, 4, 8, 16, 16, 16, and no pause follows the seventh failure, which ends the
  // stream.
  EXPECT_EQ(pauses.seconds(), (std::vector<int>{2, 4, 8, 16, 16, 16}));
  std::vector<std::string> expected(7, "connecting");
  expected.push_back("closed");
  EXPECT_EQ(states("browser-live-state"), expected);
  // A stream that ends on repeated failures carries this fixed text as its detail.
  EXPECT_EQ(last_state().second, "Vorn can\u2019t be reached right now");
  EXPECT_EQ(server.count("GET", kLive), 7u);
}

TEST_F(LiveStream, RefusalsEndTheStreamWithTheServersDetail) {
  const std::string long_detail = [] {
    std::string text;
    // 400 two-byte characters make 800 bytes, so the expected detail below, its first 600 bytes,
    // shows the server's detail is cut to that length and still ends on a whole character.
    for (int i = 0; i < 400; ++i) text += "\xC3\xA9";  // two bytes, one character
    return text;
  }();
  struct Case {
    unsigned status;
    std::string body;
    std::string state;
    std::string detail;
  };
  // 403 becomes refused, while 404 and 409 become gone. A string detail, even an empty one, is
  // shown as sent. A body that isn't JSON, an empty body or a non-string detail gives the state's
  // fixed text instead.
  const std::vector<Case> cases{
      {403, R"({"detail":""})", "refused", ""},
      {403, "not json", "refused", "Only the person this assistant works for can open the browser it handed over"},
      {404, "", "gone", "This browser isn\u2019t waiting for you any more"},
      {409, R"({"detail":5})", "gone", "This browser isn\u2019t waiting for you any more"},
      {409, R"({"detail":"taken over"})", "gone", "taken over"},
      {404, Json{{"detail", long_detail}}.dump(), "gone", long_detail.substr(0, 600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Cleared per case, because states() and last_state() read everything emitted so far.
    app.events->events.clear();
    sign_in();
    server.on("GET", kLive, {status_only(c.status, c.body)});
    RecordedPauses pauses;
    run(pauses);
    EXPECT_EQ(states("browser-live-state"), (std::vector<std::string>{"connecting", c.state}));
    EXPECT_EQ(last_state().second, c.detail);
    // A refusal ends the stream at once, with no retry and so no pause.
    EXPECT_TRUE(pauses.seconds().empty());
  }
}

TEST_F(LiveStream, AStateOtherThanHandedEndsTheStream) {
  sign_in();
  // Each of these is forwarded as sent and keeps the stream open: a "handed" state, a non-string
  // state, a non-state type carrying "done", an array and a bare string. The event name passed to
  // sse plays no part.
  const std::vector<std::string> passed{R"({"type":"state","state":"handed"})", R"({"type":"state","state":5})",
                                        R"({"type":"frame","state":"done"})", R"([1,2])", R"("text")"};
  std::string chunk;
  for (const auto& data : passed) chunk += sse(data, "whatever");
  // Data that isn't JSON is dropped without ending the stream.
  chunk += "data: not json\n\n";
  // The "done" state is forwarded and then ends the stream, so the event after it in the same
  // chunk is never sent.
  chunk += sse(R"({"type":"state","state":"done"})") + sse(R"({"after":true})");
  // The second chunk comes after the end, so it must not appear in events() either.
  server.on("GET", kLive, {stream_of({chunk, sse(R"({"later":true})")}, true)});
  RecordedPauses pauses;
  run(pauses);
  std::vector<Json> expected;
  for (const auto& data : passed) expected.push_back(Json::parse(data));
  expected.push_back(Json::parse(R"({"type":"state","state":"done"})"));
  EXPECT_EQ(events(), expected);
  // The stream turns open once data arrives and ends as "ended", not "closed", with no pause
  // because an ended stream isn't retried.
  EXPECT_EQ(states("browser-live-state"), (std::vector<std::string>{"connecting", "open", "ended"}));
  EXPECT_TRUE(pauses.seconds().empty());
}

// A connection on which any chunk arrived starts a new series of failures: a
// whole event, a part of one, or a keep-alive comment alone.
TEST_F(LiveStream, AnyChunkStartsANewSeries) {
  sign_in();
  server.on("GET", kLive,
            {status_only(500), status_only(500), stream_of({sse("{}")}), status_only(500), stream_of({"d"}),
             status_only(500)});
  RecordedPauses pauses(6);
  run(pauses);
  // Trace: 500 waits 2 and 500 waits 4; the whole event resets the series, so its close waits 2;
  // 500 waits 4; the lone "d" resets again and waits 2; the last 500 waits 4.
  EXPECT_EQ(pauses.seconds(), (std::vector<int>{2, 4, 2, 4, 2, 4}));
}

// Connections that carry only keep-alive comments and are cut (as proxies
// do) are a healthy quiet stream: it never ends as unreachable.
TEST_F(LiveStream, KeepAliveOnlyConnectionsCutAgainAndAgainStayUp) {
  sign_in();
  server.on("GET", kLive, {stream_of({": keep-alive\n\n"})});
  RecordedPauses pauses(10);
  run(pauses);
  // Each cut connection received its keep-alive, so every wait is the first of a new series, 2 s.
  EXPECT_EQ(pauses.seconds(), std::vector<int>(10, 2));
  for (const auto& state : states("browser-live-state")) EXPECT_NE(state, "closed");
  // Ten connections for ten recorded pauses: the stream kept reconnecting and never gave up.
  EXPECT_EQ(server.count("GET", kLive), 10u);
}

}  // namespace
}  // namespace vorn::test
