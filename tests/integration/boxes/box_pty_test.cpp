/*
 * Integration tests for the terminal commands, run against a FakeWsPeer that is both the box's
 * HTTP API (the create and ticket requests) and its WebSocket terminal. start_box points the fake
 * Vorn server's session answers for both projects at that peer, and the tests then drive
 * box_pty_open, box_pty_input and box_pty_close through the real dispatcher, reading output back
 * as recorded "box-pty" events. Two tests instead open a terminal straight onto a byte-bounded
 * PageQueue to see reading pause while the page lags. Every test shares the fixture's AppState, so
 * each new peer is preceded by closing all boxes.
 */
#include <atomic>
#include <future>

#include "app/event_queue.hpp"
#include "box_fixture.hpp"
#include "boxes/box_pty.hpp"
#include "boxes/box_session.hpp"
#include "core/event_sink.hpp"
#include "support/eventually.hpp"
#include "support/fake_ws_peer.hpp"
#include "support/test_ca.hpp"

namespace vorn::test {
namespace {

using std::chrono::milliseconds;
using Peer = WsPeerConnection;

// The detail every failed create, ticket or handshake carries, wrapped by box_failure with status
// 502.
const std::string kTerminalFailed = "The project’s terminal didn’t start. Try again.";

// The box's two terminal requests, with the given answers.
FakeWsPeer::HttpHandler pty_routes(std::string create_answer = R"({"data":{"id":"pty_1"}})",
                                   std::string ticket_answer = R"({"data":{"ticket":"t 1"}})") {
  // Captures the answers by value, since the handler runs on the peer's thread after this call
  // returns. The ticket route matches by suffix, so whatever id the create answer gives still
  // reaches it; anything else gets a 404.
  return [=](const std::string& method, const std::string& target, const HttpHeaders&, const std::string&) {
    if (method == "POST" && target == "/api/pty") return FakeWsPeer::HttpAnswer{200, create_answer};
    if (method == "POST" && target.ends_with("/connect-token")) return FakeWsPeer::HttpAnswer{200, ticket_answer};
    return FakeWsPeer::HttpAnswer{404, "{}"};
  };
}

// Each test owns at most one live peer; replacing `peer` in start_box drops the previous one.
class BoxPtyTest : public BoxTest {
 protected:
  std::unique_ptr<FakeWsPeer> peer;

  // A plain box on this computer: its HTTP API and its terminal on the peer.
  void start_box(FakeWsPeer::Script script, FakeWsPeer::Mode mode = FakeWsPeer::Mode::accept,
                 FakeWsPeer::HttpHandler http = pty_routes()) {
    close_all_boxes(*st->boxes);  // a new box for the project: no pin from the last one
    peer = std::make_unique<FakeWsPeer>(std::move(script), std::nullopt, mode, std::move(http));
    const std::string origin = "http://127.0.0.1:" + std::to_string(peer->port());
    // Both projects get sessions on the same peer, which lets one test open terminals for two
    // projects and close only one project's.
    serve_session(kPid, session_answer(origin, "http://127.0.0.1:9"));
    serve_session(kOtherPid, session_answer(origin, "http://127.0.0.1:9"));
  }
  // Yields the terminal id, or an empty string after a failed expectation when the open is
  // rejected.
  std::string open(const std::string& pid = kPid) {
    auto r = call("box_pty_open", {{"pid", pid}});
    EXPECT_TRUE(r) << rejected(r);
    return r ? r->get<std::string>() : std::string();
  }
  CommandResult input(const std::string& term, std::string data) {
    return call("box_pty_input", {{"termId", term}, {"data", std::move(data)}});
  }
  // Tests use this to check that a terminal reports its close exactly once, however often it is
  // closed.
  std::size_t closed_count(const std::string& term) const {
    std::size_t n = 0;
    for (const auto& p : payloads("box-pty"))
      if (p["type"] == "closed" && p["term_id"] == term) ++n;
    return n;
  }
};

// The script runs on the peer's thread; the promises carry what it saw back to the test. The
// binary frame is sent between the two texts and must not show up, so only "one" and "two" become
// events.
TEST_F(BoxPtyTest, FramesFlowBothWaysAndCloseSendsOneCloseFrame) {
  std::promise<std::vector<std::string>> received;
  std::promise<bool> bare_close;
  start_box([&](Peer& p) {
    p.send_text("one");
    p.send_binary("ignored");
    p.send_text("two");
    std::vector<std::string> texts;
    while (auto frame = p.read()) texts.push_back(frame->data);
    received.set_value(texts);
    bare_close.set_value(p.close_received && p.close_was_bare);
  });
  const std::string term = open();
  // The terminal id handed to the page is 36 characters long, not the box's own "pty_1".
  EXPECT_EQ(term.size(), 36u);
  ASSERT_TRUE(wait_events("box-pty", 2));
  EXPECT_EQ(payloads("box-pty")[0].dump(), R"({"type":"output","term_id":")" + term + R"(","data":"one"})");
  EXPECT_EQ(payloads("box-pty")[1]["data"], "two");

  ASSERT_TRUE(input(term, "ls\n"));
  // 65536 bytes is accepted and 65537 refused, so one input may hold exactly 64 KiB.
  ASSERT_TRUE(input(term, std::string(65536, 'x')));
  EXPECT_EQ(rejected(input(term, std::string(65537, 'x'))), R"("That’s too much to paste into the terminal at once.")");
  ASSERT_TRUE(call("box_pty_close", {{"termId", term}}));
  // `received` is fulfilled only when the peer's read loop ends, which is when the close frame
  // arrives.
  EXPECT_EQ(received.get_future().get(), (std::vector<std::string>{"ls\n", std::string(65536, 'x')}));
  EXPECT_TRUE(bare_close.get_future().get());
  ASSERT_TRUE(wait_events("box-pty", 3));
  EXPECT_EQ(payloads("box-pty")[2].dump(), R"({"type":"closed","term_id":")" + term + R"("})");
  EXPECT_EQ(rejected(input(term, "more")), R"("The terminal has closed.")");
  // Closing an already closed terminal still succeeds; the pause lets a second "closed" event show
  // up if one were sent.
  EXPECT_TRUE(call("box_pty_close", {{"termId", term}}));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(closed_count(term), 1u);

  // What the box was asked for, and how the terminal connected.
  auto upgrades = peer->upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  // The ticket "t 1" travels form-encoded in the query, its space becoming "+".
  EXPECT_EQ(upgrades[0].target, "/api/pty/pty_1/connect?ticket=t+1");
  EXPECT_EQ(find_header(upgrades[0].headers, "authorization"), "Bearer box-1");
  EXPECT_EQ(find_header(upgrades[0].headers, "user-agent"), HttpClient::default_user_agent());
}

TEST_F(BoxPtyTest, CreateAndTicketRequestsAndTheirAnswers) {
  // Filled from the peer's thread, hence the mutex.
  std::vector<std::pair<std::string, std::string>> seen;  // target, body or ticket header
  std::mutex seen_mutex;
  auto routes = pty_routes();
  start_box([](Peer& p) { while (p.read()) {} },
            FakeWsPeer::Mode::accept,
            [&](const std::string& method, const std::string& target, const HttpHeaders& headers, const std::string& body) {
              std::lock_guard lock(seen_mutex);
              seen.emplace_back(target, target == "/api/pty" ? body : find_header(headers, "x-opencode-ticket").value_or(""));
              return routes(method, target, headers, body);
            });
  ASSERT_FALSE(open().empty());
  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, R"({"command":"/bin/bash","args":["-l"],"title":"Vorn"})");
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"/api/pty/pty_1/connect-token", "1"}));
}

TEST_F(BoxPtyTest, UnusableAnswersDoNotStartATerminal) {
  // An id with a space, a non-string id, an id outside "data", an empty ticket and a ticket answer
  // that is not JSON.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"data":{"id":"pty 1"}})", R"({"data":{"ticket":"t"}})"},
      {R"({"data":{"id":5}})", R"({"data":{"ticket":"t"}})"},
      {R"({"id":"pty_1"})", R"({"data":{"ticket":"t"}})"},
      {R"({"data":{"id":"pty_1"}})", R"({"data":{"ticket":""}})"},
      {R"({"data":{"id":"pty_1"}})", R"(not json)"},
  };
  for (const auto& [create, ticket] : cases) {
    start_box([](Peer&) {}, FakeWsPeer::Mode::accept, pty_routes(create, ticket));
    EXPECT_EQ(rejected(call("box_pty_open", {{"pid", kPid}})), box_failure(502, kTerminalFailed)) << create << ticket;
  }
  // An unknown project is refused before any box is asked, with no "from box" data.
  EXPECT_EQ(rejected(call("box_pty_open", {{"pid", "cp_012345678"}})), R"({"status":404,"detail":"no such project"})");
  std::lock_guard lock(st->boxes->terminals_mutex);
  EXPECT_TRUE(st->boxes->terminals.empty());
}

TEST_F(BoxPtyTest, RefusedAndUnansweredHandshakes) {
  start_box([](Peer&) {}, FakeWsPeer::Mode::refuse_upgrade);
  EXPECT_EQ(rejected(call("box_pty_open", {{"pid", kPid}})), box_failure(502, kTerminalFailed));
  // Set before the next start_box so the unanswered handshake gives up within half a second.
  st->boxes->timing.pty_connect_limit = milliseconds(500);  // 30 seconds in the program
  start_box([](Peer&) {}, FakeWsPeer::Mode::never_answer);
  EXPECT_EQ(rejected(call("box_pty_open", {{"pid", kPid}})),
            box_failure(0, "The project didn’t answer. Check your connection and try again."));
  std::lock_guard lock(st->boxes->terminals_mutex);
  EXPECT_TRUE(st->boxes->terminals.empty());
}

TEST_F(BoxPtyTest, APeerThatClosesEndsTheTerminal) {
  start_box([](Peer& p) { p.close(); });
  const std::string term = open();
  ASSERT_TRUE(wait_events("box-pty", 1));
  EXPECT_EQ(payloads("box-pty")[0]["type"], "closed");
  EXPECT_EQ(rejected(input(term, "ls\n")), R"("The terminal has closed.")");
}

TEST_F(BoxPtyTest, LeavingAProjectClosesOnlyItsTerminals) {
  start_box([](Peer& p) { while (p.read()) {} });
  // Two terminals on the project being left and one on the other project, all served by the same
  // peer.
  const std::string a = open(kPid), b = open(kPid), other = open(kOtherPid);
  ASSERT_TRUE(call("box_leave", {{"pid", kPid}}));
  ASSERT_TRUE(wait_events("box-pty", 2));
  EXPECT_EQ(closed_count(a), 1u);
  EXPECT_EQ(closed_count(b), 1u);
  EXPECT_TRUE(input(other, "still here"));
  EXPECT_EQ(closed_count(other), 0u);
}

TEST_F(BoxPtyTest, ASilentPeerEndsTheTerminalAfterTheIdleLimit) {
  st->boxes->timing.pty_idle_limit = milliseconds(1000);
  // The peer sends nothing and does not answer pings, so only the idle limit can end the terminal.
  start_box([](Peer& p) { p.stay_silent(); });
  const std::string term = open();
  ASSERT_TRUE(wait_events("box-pty", 1));
  EXPECT_EQ(closed_count(term), 1u);
  EXPECT_EQ(rejected(input(term, "ls\n")), R"("The terminal has closed.")");
}

// Pings go out after half the idle limit without a frame; three answered
// ones span more than the limit, and the terminal still carries input.
TEST_F(BoxPtyTest, APeerThatAnswersPingsStaysOpenPastTheIdleLimit) {
  // With 2000 ms, a ping follows every 1000 ms of silence, so three pings take over 3 s, past the
  // limit.
  st->boxes->timing.pty_idle_limit = milliseconds(2000);
  // Shared with the peer's thread, which may outlive a failed assertion here.
  auto pings = std::make_shared<std::atomic<int>>(0);
  auto typed = std::make_shared<std::promise<std::string>>();
  start_box([pings, typed](Peer& p) {
    p.on_ping = [pings] { ++*pings; };
    auto frame = p.read();  // reading answers the pings
    typed->set_value(frame ? frame->data : "(closed)");
    while (p.read()) {}
  });
  const std::string term = open();
  ASSERT_TRUE(testing::eventually([&] { return pings->load() >= 3; })) << pings->load();
  // No output and no "closed" event: the pings alone kept the terminal open.
  EXPECT_TRUE(payloads("box-pty").empty());
  ASSERT_TRUE(input(term, "ls\n"));
  EXPECT_EQ(typed->get_future().get(), "ls\n");
}

TEST_F(BoxPtyTest, InputWaitingToBeSentIsBounded) {
  start_box([](Peer& p) { p.stay_silent(); });  // reads nothing, so nothing drains
  const std::string term = open();
  const std::string chunk(65536, 'x');
  std::size_t accepted = 0;
  std::string refusal;
  // 2048 chunks would be 128 MiB; the loop stops at the first refusal, which must come before 64
  // MiB.
  for (int i = 0; i < 2048 && refusal.empty(); ++i) {
    auto r = input(term, chunk);
    if (r) accepted += chunk.size();
    else refusal = r.error().message();
  }
  EXPECT_EQ(refusal, "The terminal is busy. Try again in a moment.");
  EXPECT_LT(accepted, std::size_t(64) << 20);
}

// The way to the page as the shell builds it: a queue bounded in bytes, on
// which a producer inside an EmitWaitScope waits; the page takes what it shows.
class PageQueue final : public EventSink {
 public:
  // The byte bound past which a producer waiting in an EmitWaitScope is held back.
  static constexpr std::size_t kBound = 256 * 1024;
  void emit(std::string_view name, const Json& payload) override {
    queue.push(name, payload, EmitWaitScope::current());
  }
  EventQueue queue{kBound, 1 << 20};
};

// A box that prints `frames` frames of 64 KiB (32 MiB in all) as fast as the
// socket takes them, counting those sent, then reads until the terminal closes.
struct FloodingBox {
  static constexpr int kFrames = 512;
  // Letters cycle through the alphabet, so frames lost, repeated or reordered change the joined
  // text.
  static std::string frame(int i) { return std::string(64 * 1024, static_cast<char>('a' + i % 26)); }
  std::atomic<int> sent{0};
  FakeWsPeer::Script script() {
    return [this](Peer& p) {
      // A failed send ends the loop, so `sent` counts only frames the socket accepted.
      for (int i = 0; i < kFrames && p.send_text(frame(i)); ++i) ++sent;
      while (p.read()) {
      }
    };
  }
};

using testing::eventually;

TEST_F(BoxPtyTest, OutputStopsBeingReadWhileThePageIsBehindAndResumesAfter) {
  FloodingBox box;
  start_box(box.script());
  auto page = std::make_shared<PageQueue>();
  auto term = open_box_terminal(box_link(*st), kPid, std::make_shared<BoxSink>(page));
  ASSERT_TRUE(term) << term.error().detail;

  // The page takes nothing: the queue fills to its bound, then the box's
  // output stays in the box (its sends block) instead of in the queue.
  ASSERT_TRUE(eventually([&] { return page->queue.bytes() >= PageQueue::kBound; }));
  // Time for the box to keep sending if reading had not stopped; `sent` below kFrames shows its
  // sends blocked.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_LT(box.sent.load(), FloodingBox::kFrames);
  // The queue may overshoot its bound by at most about two frames, the ones read before the wait
  // began.
  EXPECT_LT(page->queue.bytes(), PageQueue::kBound + 2 * FloodingBox::frame(0).size());

  // The page catches up: all of it arrives in order, consecutive frames merged.
  std::string shown;
  std::size_t events = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& event : page->queue.take(1 << 20)) {
      auto payload = parse_json_strict(event.payload);
      EXPECT_TRUE(payload && event.name == "box-pty" && payload->at("type") == "output") << event.payload;
      if (payload) shown += payload->at("data").get<std::string>();
      ++events;
    }
    return shown.size() >= FloodingBox::kFrames * FloodingBox::frame(0).size();
  }));
  std::string printed;
  for (int i = 0; i < FloodingBox::kFrames; ++i) printed += FloodingBox::frame(i);
  EXPECT_TRUE(shown == printed);
  EXPECT_EQ(box.sent.load(), FloodingBox::kFrames);
  // Fewer than half as many events as frames means output read while waiting was merged into
  // larger events.
  EXPECT_LT(events, static_cast<std::size_t>(FloodingBox::kFrames) / 2);
  close_box_terminal(*st->boxes, *term);
  // The peer's script ends only once its read loop sees the terminal close.
  EXPECT_TRUE(peer->wait_finished(1));
}

// Closing a terminal whose output waits for the page ends that wait: the
// close frame goes out although the page never catches up.
TEST_F(BoxPtyTest, ClosingATerminalThatWaitsForThePageClosesIt) {
  FloodingBox box;
  start_box(box.script());
  auto page = std::make_shared<PageQueue>();
  auto term = open_box_terminal(box_link(*st), kPid, std::make_shared<BoxSink>(page));
  ASSERT_TRUE(term) << term.error().detail;
  ASSERT_TRUE(eventually([&] { return page->queue.bytes() >= PageQueue::kBound; }));
  // The queue is full, so the terminal's reader is waiting on the page when this close arrives.
  close_box_terminal(*st->boxes, *term);
  EXPECT_TRUE(peer->wait_finished(1));
  EXPECT_TRUE(eventually([&] {
    for (const auto& event : page->queue.take(1 << 20))
      if (event.payload.find(R"("type":"closed")") != std::string::npos) return true;
    return false;
  }));
}

TEST_F(BoxPtyTest, ATerminalThatConnectsAfterSignOutIsNotKept) {
  // The ticket request blocks until the test has signed out, so the terminal connects with the
  // link from before the close.
  std::promise<void> arrived, release;
  auto released = release.get_future().share();
  auto routes = pty_routes();
  start_box([](Peer& p) { while (p.read()) {} }, FakeWsPeer::Mode::accept,
            [&, released](const std::string& method, const std::string& target, const HttpHeaders& headers,
                          const std::string& body) {
              if (target.ends_with("/connect-token")) {
                arrived.set_value();
                released.wait();
              }
              return routes(method, target, headers, body);
            });
  // Run on another thread, since this call blocks inside the ticket handler until `release` is
  // set.
  auto answer = std::async(std::launch::async, [&] { return call("box_pty_open", {{"pid", kPid}}); });
  arrived.get_future().wait();
  close_all_boxes(*st->boxes);
  release.set_value();
  auto r = answer.get();
  // The open must be refused and leave no terminal behind, though the box answered normally.
  EXPECT_FALSE(r) << rejected(r);
  std::lock_guard lock(st->boxes->terminals_mutex);
  EXPECT_TRUE(st->boxes->terminals.empty());
}

}  // namespace
}  // namespace vorn::test
