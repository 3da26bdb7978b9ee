/*
 * Tests EventQueue, which holds events for the page as serialized payloads until a consumer takes
 * them in order within a byte budget. push merges an output chunk into the last pending one of the
 * same terminal stream, up to a merge limit and never across that terminal's exit or close, and
 * returns whether the consumer needs waking. A push given a stop token waits for room under the
 * queue's byte bound; one given none goes past it. read_back parses what take returns so cases
 * compare whole events.
 */
#include "app/event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vorn {
namespace {

using namespace std::chrono_literals;

Json output(const std::string& term, const std::string& stream, const std::string& data) {
  return Json{{"type", "output"}, {"term_id", term}, {"stream", stream}, {"data", data}};
}

// A box terminal's output frame, which unlike output() has no stream member.
Json box_output(const std::string& term, const std::string& data) {
  return Json{{"type", "output"}, {"term_id", term}, {"data", data}};
}

// A terminal's exit frame; no later chunk of that term_id merges into anything before it.
Json exit_of(const std::string& term) {
  return Json{{"type", "exit"}, {"term_id", term}, {"code", 0}, {"stopped", false}};
}

// What the page receives: each taken event read back as {event, payload}.
std::vector<Json> read_back(const std::vector<QueuedEvent>& batch) {
  std::vector<Json> out;
  for (const auto& event : batch) {
    // The EXPECT prints any payload that isn't exact JSON; such an event is left out, so the
    // case's comparison fails as well.
    auto payload = parse_json_strict(event.payload);
    EXPECT_TRUE(payload) << event.payload;
    if (payload) out.push_back(Json{{"event", event.name}, {"payload", *payload}});
  }
  return out;
}

Json ev(const std::string& name, Json payload) { return Json{{"event", name}, {"payload", std::move(payload)}}; }

TEST(EventQueue, MergesOnlyConsecutiveChunksOfOneTerminalStream) {
  struct Emitted {
    const char* name;
    Json payload;
  };
  struct Case {
    const char* what;
    std::vector<Emitted> emitted;
    std::vector<Json> delivered;
    // 1 << 20 is 1048576 bytes, far more than any chunk here; only the last case sets a smaller
    // limit.
    std::size_t merge_limit = 1 << 20;
  };
  const Json session{{"v", 1}, {"session_id", "s"}, {"seq", 1}, {"event", {{"type", "message.delta"}, {"text", "x"}}}};
  // Stderr between two stdout chunks keeps all three apart, but another terminal's chunk between
  // them doesn't, so a, b, a gives "12" then "x". An exit or close, an extra member, or a session
  // event stops merging, and a box-pty frame never joins a terminal-event of the same id. The
  // first case's data holds a quote, non-ASCII, control bytes, U+2028 and a backslash, and the
  // merged payload must still parse to exactly the joined string.
  const Case cases[] = {
      {"one stream: one event, the data joined byte for byte",
       {{"terminal-event", output("a", "stdout", "he said \"")}, {"terminal-event", output("a", "stdout", "h\u00e9\n\t\x01")},
        {"terminal-event", output("a", "stdout", "\u2028 \\")}},
       {ev("terminal-event", output("a", "stdout", "he said \"h\u00e9\n\t\x01\u2028 \\"))}},
      {"the other stream in between keeps the order of the terminal",
       {{"terminal-event", output("a", "stdout", "1")}, {"terminal-event", output("a", "stderr", "2")},
        {"terminal-event", output("a", "stdout", "3")}},
       {ev("terminal-event", output("a", "stdout", "1")), ev("terminal-event", output("a", "stderr", "2")),
        ev("terminal-event", output("a", "stdout", "3"))}},
      {"another terminal in between does not stop the merge",
       {{"terminal-event", output("a", "stdout", "1")}, {"terminal-event", output("b", "stdout", "x")},
        {"terminal-event", output("a", "stdout", "2")}},
       {ev("terminal-event", output("a", "stdout", "12")), ev("terminal-event", output("b", "stdout", "x"))}},
      {"nothing merges past the terminal's exit",
       {{"terminal-event", output("a", "stdout", "1")}, {"terminal-event", exit_of("a")},
        {"terminal-event", output("a", "stdout", "2")}},
       {ev("terminal-event", output("a", "stdout", "1")), ev("terminal-event", exit_of("a")),
        ev("terminal-event", output("a", "stdout", "2"))}},
      {"session events are never merged, even when equal",
       {{"session-event", session}, {"session-event", session}},
       {ev("session-event", session), ev("session-event", session)}},
      {"a chunk with a member of its own is an event of its own",
       {{"terminal-event", output("a", "stdout", "1")},
        {"terminal-event", Json{{"type", "output"}, {"term_id", "a"}, {"stream", "stdout"}, {"data", "2"}, {"x", 1}}}},
       {ev("terminal-event", output("a", "stdout", "1")),
        ev("terminal-event", Json{{"type", "output"}, {"term_id", "a"}, {"stream", "stdout"}, {"data", "2"}, {"x", 1}})}},
      {"a box terminal's frames merge up to its close; a local terminal of the same id stays apart",
       {{"box-pty", box_output("a", "1\u00e9")}, {"terminal-event", output("a", "stdout", "x")},
        {"box-pty", box_output("a", "\"2")}, {"box-pty", Json{{"type", "closed"}, {"term_id", "a"}}},
        {"box-pty", box_output("a", "3")}},
       {ev("box-pty", box_output("a", "1\u00e9\"2")), ev("terminal-event", output("a", "stdout", "x")),
        ev("box-pty", Json{{"type", "closed"}, {"term_id", "a"}}), ev("box-pty", box_output("a", "3"))}},
      {"merging stops at its limit",
       {{"terminal-event", output("a", "stdout", std::string(6, 'x'))},
        {"terminal-event", output("a", "stdout", std::string(4, 'y'))},
        {"terminal-event", output("a", "stdout", std::string(4, 'z'))}},
       {ev("terminal-event", output("a", "stdout", "xxxxxxyyyy")), ev("terminal-event", output("a", "stdout", "zzzz"))},
       10},
  };
  // In the last case the limit is 10: data sizes 6 + 4 = 10 reach it exactly and merge, while 4
  // more would make 14, so the z chunk stays an event of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh queue per case with a 1 MiB bound, so no push waits; after one take of everything it
    // must be empty with a byte count of zero, showing merges left no stale count.
    EventQueue queue(1 << 20, c.merge_limit);
    for (const auto& e : c.emitted) queue.push(e.name, e.payload, nullptr);
    EXPECT_EQ(read_back(queue.take(1 << 20)), c.delivered);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);
  }
}

TEST(EventQueue, ATakenChunkIsNotMergedInto) {
  EventQueue queue(1 << 20, 1 << 20);
  queue.push("terminal-event", output("a", "stdout", "1"), nullptr);
  EXPECT_EQ(read_back(queue.take(1 << 20)), std::vector<Json>{ev("terminal-event", output("a", "stdout", "1"))});
  // Chunk 1 has gone to the consumer, so 2 can't join it; 2 and 3 are both pending and merge into
  // "23".
  queue.push("terminal-event", output("a", "stdout", "2"), nullptr);
  queue.push("terminal-event", output("a", "stdout", "3"), nullptr);
  EXPECT_EQ(read_back(queue.take(1 << 20)), std::vector<Json>{ev("terminal-event", output("a", "stdout", "23"))});
}

TEST(EventQueue, TakesInOrderWithinTheBudgetAndWakesOnlyWhenNothingWasPending) {
  EventQueue queue(1 << 20, 1 << 20);
  // push returns true only when nothing was pending before it; while events wait, later pushes
  // return false.
  EXPECT_TRUE(queue.push("menu", Json(std::string(100, 'a')), nullptr));
  EXPECT_FALSE(queue.push("menu", Json("b"), nullptr));
  EXPECT_FALSE(queue.push("menu", Json("c"), nullptr));
  // The first event goes whatever its size; the next would pass the budget.
  EXPECT_EQ(read_back(queue.take(10)), std::vector<Json>{ev("menu", std::string(100, 'a'))});
  // Still pending: the consumer comes back by itself, so no wake.
  EXPECT_FALSE(queue.push("menu", Json("d"), nullptr));
  // With a 1 MiB budget the three pending events come out together, oldest first; the queue is
  // then empty, so the next push wakes again.
  EXPECT_EQ(read_back(queue.take(1 << 20)), (std::vector<Json>{ev("menu", "b"), ev("menu", "c"), ev("menu", "d")}));
  EXPECT_TRUE(queue.push("menu", Json("e"), nullptr));
}

TEST(EventQueue, AWaitingProducerWaitsForRoomOthersPassTheBound) {
  // The queue's byte bound is 64, and the 200-byte chunk alone is past it.
  EventQueue queue(64, 1 << 20);
  const std::string big(200, 'x');
  // Without a stop to wait on, the bound is passed.
  queue.push("terminal-event", output("a", "stdout", big), nullptr);
  queue.push("menu", Json("m"), nullptr);
  // Both pushes had no token, so neither waited and the held bytes exceed the bound.
  EXPECT_GT(queue.bytes(), 64u);

  std::stop_source stop;
  std::atomic<bool> pushed = false;
  std::thread reader([&] {
    const std::stop_token token = stop.get_token();
    // With a token this push waits while the queue holds more than its bound.
    queue.push("session-event", Json{{"seq", 1}}, &token);
    pushed = true;
  });
  // 100 ms gives the reader time to reach the wait; pushed still false shows it is held there.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pushed.load());
  // Taking makes room: the reader goes on, and its event comes after the others.
  EXPECT_EQ(read_back(queue.take(1 << 20)).size(), 2u);
  reader.join();
  EXPECT_EQ(read_back(queue.take(1 << 20)), std::vector<Json>{ev("session-event", Json{{"seq", 1}})});
}

TEST(EventQueue, StopAndCloseEndAWait) {
  EventQueue queue(8, 1 << 20);
  // Bound 8 with 100 bytes already held, so a push with a token has to wait.
  queue.push("menu", Json(std::string(100, 'x')), nullptr);

  // A stop lets the waiting event in past the bound: nothing is lost.
  std::stop_source stop;
  std::thread stopped([&] {
    const std::stop_token token = stop.get_token();
    queue.push("terminal-event", exit_of("a"), &token);
  });
  // The stop may land before or after the thread starts waiting; either way its push ends with the
  // exit frame queued last.
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(read_back(queue.take(1 << 20)).back(), ev("terminal-event", exit_of("a")));

  // Closing frees a waiting producer, and later events are dropped.
  queue.push("menu", Json(std::string(100, 'x')), nullptr);
  // This source's stop is never requested, so only close can end the wait.
  std::stop_source never;
  std::thread waiting([&] {
    const std::stop_token token = never.get_token();
    queue.push("menu", Json("late"), &token);
  });
  queue.close();
  waiting.join();
  // After close a push returns false and adds nothing; the push freed by close added nothing
  // either, so only the earlier 100-byte event is left to take.
  EXPECT_FALSE(queue.push("menu", Json("later"), nullptr));
  EXPECT_EQ(read_back(queue.take(1 << 20)), std::vector<Json>{ev("menu", std::string(100, 'x'))});
}

}  // namespace
}  // namespace vorn
