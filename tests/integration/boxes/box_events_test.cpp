// A project's box event stream, through the commands, against a box that is
// the fake server itself; the pauses between attempts are recorded, not waited.
#include <atomic>

#include "box_fixture.hpp"
#include "boxes/box_events.hpp"
#include "support/eventually.hpp"
#include "support/stream_scripts.hpp"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

const std::string kEvents = "/api/event";

class BoxEvents : public BoxTest {
 protected:
  RecordedPauses* pauses = nullptr;
  std::vector<std::unique_ptr<RecordedPauses>> all_pauses;  // a task may still be in one it was given

  void SetUp() override {
    BoxTest::SetUp();
    serve_local_box();
    limit_pauses(100);
  }
  void TearDown() override { close_all_boxes(*st->boxes); }

  // The task ends itself at its `n`th pause.
  void limit_pauses(std::size_t n, std::chrono::milliseconds head = 30s, std::chrono::milliseconds idle = 30s) {
    pauses = all_pauses.emplace_back(std::make_unique<RecordedPauses>(n)).get();
    StreamTiming timing = pauses->timing(idle);
    timing.head_limit = head;
    st->boxes->subscriptions.set_timing(std::move(timing));
  }
  // Opens the stream and waits for the task to reach its last pause.
  std::vector<int> run_until_pauses(std::size_t n) {
    auto opened = call("box_events_open", {{"pid", kPid}});
    EXPECT_TRUE(opened) << rejected(opened);
    testing::eventually([&] { return pauses->seconds().size() >= n; }, 120s);
    return pauses->seconds();
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& p : payloads("box-stream")) {
      EXPECT_EQ(p.at("pid"), kPid);
      EXPECT_EQ(p.size(), 2u);
      out.push_back(p.at("state").get<std::string>());
    }
    return out;
  }
  std::vector<Json> box_events() const {
    std::vector<Json> out;
    for (const auto& p : payloads("box-event")) {
      EXPECT_EQ(p.at("pid"), kPid);
      out.push_back(p.at("event"));
    }
    return out;
  }
  std::shared_ptr<std::atomic<int>> serve_numbered_events() {
    auto connections = std::make_shared<std::atomic<int>>(0);
    server.on("GET", kEvents, numbered_events(connections));
    return connections;
  }
  std::size_t events_of_connection(int n) const {
    std::size_t count = 0;
    for (const auto& event : box_events()) count += event.value("conn", 0) == n;
    return count;
  }
};

TEST_F(BoxEvents, MessagesWithJsonReachTheFrontEndWhole) {
  CannedStream answer = stream_of({sse(R"({"type":"x"})"), sse("{}", "ping"), sse("hello"), "data: [1,\r\n",
                                   "data: 2]\r\n\r\n", "data: {\"t\":\"\xc3", "\xa9\"}\n\n"});
  for (auto& chunk : answer.chunks) chunk.first = 50ms;  // each chunk reaches the client on its own
  server.on("GET", kEvents, {answer, status_only(503)});
  limit_pauses(1);
  EXPECT_EQ(run_until_pauses(1), std::vector<int>{1});
  EXPECT_EQ(box_events(), (std::vector<Json>{Json::parse(R"({"type":"x"})"), Json::parse("[1,\n2]"),
                                             Json::parse("{\"t\":\"\xc3\xa9\"}")}));
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "open", "connecting"}));
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, connect_path(kPid));
  EXPECT_EQ(sent[1].path, kEvents);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer box-1");
  EXPECT_EQ(sent[1].header("accept"), "text/event-stream");
  EXPECT_EQ(sent[1].header("user-agent"), "VornDesktop/0.2.34");
}

// Failed attempts wait 1, 2, 4, 8, 16 and then 30 s; a connection on which
// any chunk arrived (an event, part of one, a keep-alive comment alone)
// starts again at 1 s.
TEST_F(BoxEvents, DelaysGrowAndAnyChunkStartsThemAgain) {
  std::vector<CannedStream> answers(7, status_only(503));
  answers.push_back(stream_of({sse("{}", "hello")}));  // not passed on, but a chunk
  answers.push_back(status_only(503));
  answers.push_back(stream_of({"d"}));
  answers.push_back(stream_of({": still there\n\n"}));
  answers.push_back(status_only(503));
  server.on("GET", kEvents, answers);
  limit_pauses(12);
  EXPECT_EQ(run_until_pauses(12), (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 1, 2, 1, 1, 2}));
  std::vector<std::string> expected;
  for (int attempt = 0; attempt < 12; ++attempt) {
    const bool answered = attempt == 7 || attempt == 9 || attempt == 10;
    expected.push_back("connecting");
    if (answered) expected.push_back("open");
    expected.push_back("connecting");
  }
  EXPECT_EQ(states(), expected);
  EXPECT_TRUE(box_events().empty());
  EXPECT_EQ(server.count("POST", connect_path(kPid)), 1u);  // the session is cached meanwhile
}

TEST_F(BoxEvents, AHeadThatNeverComesIsGivenUpAfterTheHeadLimit) {
  CannedAnswer no_head = FakeVornServer::reply(200);
  no_head.delay_head = 60s;
  server.on("GET", kEvents, {no_head});
  limit_pauses(1, 1s, 60s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_until_pauses(1), std::vector<int>{1});
  // Well before the head would come, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "connecting"}));
}

// The head may take longer than the idle limit, and a gap in the body longer
// than the head limit; silence after the head ends the connection at the idle limit.
TEST_F(BoxEvents, TheHeadLimitAndTheIdleLimitAreSeparate) {
  CannedAnswer late_head = FakeVornServer::reply_text(200, sse(R"({"late":1})"));
  late_head.delay_head = 2500ms;
  server.on("GET", kEvents, {late_head});
  limit_pauses(1, 30s, 1s);
  EXPECT_EQ(run_until_pauses(1), std::vector<int>{1});
  EXPECT_EQ(box_events(), std::vector<Json>{Json::parse(R"({"late":1})")});

  close_all_boxes(*st->boxes);
  serve_local_box();
  CannedStream gap = stream_of({sse(R"({"a":1})"), sse(R"({"b":2})")}, true);
  gap.chunks[1].first = 5000ms;
  server.on("GET", kEvents, {gap});
  limit_pauses(1, 2s, 30s);
  EXPECT_EQ(run_until_pauses(1), std::vector<int>{1});
  EXPECT_EQ(box_events().size(), 3u);
  EXPECT_EQ(box_events().back(), Json::parse(R"({"b":2})"));
}

TEST_F(BoxEvents, SilenceAfterTheHeadEndsTheConnectionAtTheIdleLimit) {
  server.on("GET", kEvents, {stream_of({": hi\n\n"}, true)});
  limit_pauses(1, 30s, 1s);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_until_pauses(1), std::vector<int>{1});
  // Before the head limit could have ended it, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  EXPECT_EQ(states(), (std::vector<std::string>{"connecting", "open", "connecting"}));
}

// Held text without a finished event is bounded at 32 MiB: up to it the event
// still arrives; past it the connection ends, and since chunks came on it the
// next attempt follows after 1 s.
TEST_F(BoxEvents, AnUnfinishedEventPastThirtyTwoMebibytesEndsTheConnection) {
  constexpr std::size_t kBound = 32u << 20;
  auto event_of = [](std::size_t total) {  // "data: \"x…x\"\n\n" of `total` bytes
    const std::size_t piece = 64u << 10;
    std::vector<std::string> chunks{"data: \""};
    std::size_t filler = total - chunks[0].size() - std::string("\"\n\n").size();
    for (; filler > piece; filler -= piece) chunks.emplace_back(piece, 'x');
    chunks.emplace_back(filler, 'x');
    chunks.emplace_back("\"\n\n");
    return chunks;
  };
  server.on("GET", kEvents,
            {stream_of(event_of(kBound)), stream_of(event_of(kBound + (64u << 10)), true), status_only(503)});
  // A busy machine may take long over 64 MiB; only the bound may end a connection here.
  limit_pauses(3, 120s, 120s);
  EXPECT_EQ(run_until_pauses(3), (std::vector<int>{1, 1, 2}));
  const auto events = box_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get_ref<const std::string&>().size(), kBound - 10);
}

TEST_F(BoxEvents, SessionRefusalsEndTheTaskAndOtherFailuresRetry) {
  struct Case {
    const char* pid;
    CannedAnswer answer;
    bool signed_out;  // the tokens are gone
    std::vector<std::string> states;
  };
  Json bad_address = session_answer(server.base_url(), "http://localhost:9");  // hosts do not pair
  const std::vector<Case> cases = {
      {"cp_0000000404", FakeVornServer::reply(404, {{"detail", "no such project"}}), false, {"connecting", "stopped"}},
      {"cp_0000000409", FakeVornServer::reply(409, {{"detail", "not ready"}}), false, {"connecting", "stopped"}},
      {"cp_0000000502", FakeVornServer::reply(200, bad_address), false, {"connecting", "connecting", "connecting", "connecting"}},
      {"cp_0000000500", FakeVornServer::reply(500), false, {"connecting", "connecting", "connecting", "connecting"}},
      {"cp_0000000401", FakeVornServer::reply(401, {{"detail", "no"}}), true, {"connecting", "stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    {
      std::lock_guard lock(events->mutex);
      events->events.clear();
    }
    if (c.signed_out) tokens->clear(server.base_url());
    server.on("POST", connect_path(c.pid), {c.answer});
    limit_pauses(2);
    ASSERT_TRUE(call("box_events_open", {{"pid", c.pid}}));
    const bool retries = c.states.size() > 2;
    ASSERT_TRUE(wait_events("box-stream", c.states.size()));
    std::this_thread::sleep_for(200ms);  // nothing more comes
    std::vector<std::string> seen;
    for (const auto& p : payloads("box-stream")) seen.push_back(p.at("state").get<std::string>());
    EXPECT_EQ(seen, c.states);
    EXPECT_EQ(pauses->seconds().size(), retries ? 2u : 0u);
    EXPECT_EQ(payloads("auth-changed").size(), c.signed_out ? 1u : 0u);
    EXPECT_TRUE(payloads("box-event").empty());
  }
}

TEST_F(BoxEvents, AStream401AsksTheServerForANewSession) {
  server.on("POST", connect_path(kPid), {FakeVornServer::reply(200, session_answer(server.base_url(), "http://127.0.0.1:9", "box-1")),
                                         FakeVornServer::reply(200, session_answer(server.base_url(), "http://127.0.0.1:9", "box-2"))});
  server.on("GET", kEvents, [](const ServerRequest& request) {
    if (request.header("authorization") == "Bearer box-1") return ServerResponse::json(401, {{"detail", "expired"}});
    return FakeVornServer::respond(stream_of({sse(R"({"n":2})")}));
  });
  limit_pauses(2);
  EXPECT_EQ(run_until_pauses(2), (std::vector<int>{1, 1}));
  EXPECT_EQ(server.count("POST", connect_path(kPid)), 2u);
  EXPECT_EQ(box_events(), std::vector<Json>{Json::parse(R"({"n":2})")});
  std::lock_guard lock(st->boxes->sessions_mutex);
  EXPECT_EQ(st->boxes->sessions.at(kPid).token, "box-2");
}

TEST_F(BoxEvents, OpeningAgainReplacesTheTaskAndClosingSilencesIt) {
  auto connections = serve_numbered_events();
  ASSERT_TRUE(call("box_events_open", {{"pid", kPid}}));
  ASSERT_TRUE(wait_events("box-event", 1));
  ASSERT_TRUE(call("box_events_open", {{"pid", kPid}}));
  EXPECT_EQ(st->boxes->subscriptions.size(), 1u);
  const auto after_reopen = events_of_connection(1);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (events_of_connection(2) < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_GE(events_of_connection(2), 3u);
  EXPECT_EQ(events_of_connection(1), after_reopen);  // the first task fell silent at once
  EXPECT_EQ(*connections, 2);
  // The first task said nothing of its end; the second began with "connecting".
  const auto s = states();
  EXPECT_EQ(s, (std::vector<std::string>{"connecting", "open", "connecting", "open"}));

  for (const char* pid : {kOtherPid, kPid}) {  // the first has no stream: nothing to do
    auto closed = call("box_events_close", {{"pid", pid}});
    ASSERT_TRUE(closed) << rejected(closed);
    EXPECT_EQ(*closed, Json(nullptr));
  }
  const auto after_close = events->snapshot().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->snapshot().size(), after_close);
  EXPECT_EQ(st->boxes->subscriptions.size(), 0u);

  EXPECT_EQ(rejected(call("box_events_open", {{"pid", "cp_012345678"}})), R"("no such project")");
  EXPECT_EQ(rejected(call("box_events_open", {{"pid", kPid}}, "preview-1")), R"("not allowed from this window")");
  EXPECT_EQ(rejected(call("box_events_close", {{"pid", kPid}}, "preview-1")), R"("not allowed from this window")");
  EXPECT_EQ(st->boxes->subscriptions.size(), 0u);
  EXPECT_EQ(*connections, 2);
}

TEST_F(BoxEvents, LeavingStopsTheProjectsStreamAndSigningOutEveryStream) {
  auto connections = serve_numbered_events();
  serve_local_box(kOtherPid);
  ASSERT_TRUE(call("box_events_open", {{"pid", kPid}}));
  ASSERT_TRUE(call("box_events_open", {{"pid", kOtherPid}}));
  auto from = [&](const char* pid) {
    std::size_t n = 0;
    for (const auto& p : payloads("box-event")) n += p.at("pid") == pid;
    return n;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s;
       (from(kPid) == 0 || from(kOtherPid) == 0) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(call("box_leave", {{"pid", kPid}}));
  EXPECT_EQ(st->boxes->subscriptions.size(), 1u);
  const auto left = from(kPid);
  const auto other = from(kOtherPid);
  // The other stream goes on: a few of its events later, the left one has said nothing more.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (from(kOtherPid) < other + 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_GE(from(kOtherPid), other + 3);
  EXPECT_EQ(from(kPid), left);

  // Signing out closes the rest, the stream opened a moment ago included.
  ASSERT_TRUE(call("box_events_open", {{"pid", kPid}}));
  close_all_boxes(*st->boxes);
  EXPECT_EQ(st->boxes->subscriptions.size(), 0u);
  const auto after = events->snapshot().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->snapshot().size(), after);
}

// A stream opened with the server and tokens of before a sign-out must not
// outlive it, even when it is registered only after the sign-out's close.
TEST_F(BoxEvents, AStreamBegunBeforeASignOutIsNotStartedAfterIt) {
  serve_numbered_events();
  const auto closings = st->boxes->subscriptions.closings();
  const BoxLink before = box_link(*st);
  close_all_boxes(*st->boxes);
  ASSERT_TRUE(open_box_events(before, kPid, events, closings));
  EXPECT_EQ(st->boxes->subscriptions.size(), 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(events->snapshot().empty());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vorn::test
