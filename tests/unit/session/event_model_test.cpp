/*
 * Checks how session events are turned into JSON and how the emitter wraps and numbers them.
 * write_session_event writes a single event's body. SessionEmitter pairs a session id and source
 * with a sink, a shared sequence counter and a clock, and emit_session_event sends each event out
 * as a "session-event" envelope. The sequence counter is shared state: it is taken from the
 * registry entry for a session, so every turn of that session keeps counting from where the last
 * one stopped. The last test has two threads emit at once and checks that they still draw distinct
 * numbers with no gaps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "session/emitter.hpp"
#include "session/registry.hpp"
#include "support/recording_sink.hpp"

namespace vorn {
namespace {

// Writes into a fresh empty string, so each case is compared against exactly what one call
// produced.
std::string written(const SessionEvent& event) {
  std::string out;
  write_session_event(event, out);
  return out;
}

// Each case pins one rule of the writer. A default SessionEnded writes "stopped":false and no
// exit_code. ChangeKind::remove is written as "delete". A uint64 maximum of 18446744073709551615
// is written in full. A NaN or infinite cost becomes null, while a Json(nullptr) input still
// writes "input":null.
TEST(SessionEventJson, KeysInOrderAndAbsentOptionalsLeftOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    SessionEvent event;
    std::string json;
  } cases[] = {
      {ev::SessionEnded{}, R"({"type":"session.ended","stopped":false})"},
      {ev::SessionEnded{-1, true}, R"({"type":"session.ended","exit_code":-1,"stopped":true})"},
      {ev::SessionStarted{"codex", std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"session.started","agent":"codex"})"},
      {ev::SessionStarted{"claude", "n1", "m", "/w"},
       R"({"type":"session.started","agent":"claude","native_session_id":"n1","model":"m","cwd":"/w"})"},
      {ev::StepCompleted{"s", StepStatus::declined, std::nullopt, std::nullopt, {}},
       R"({"type":"step.completed","step_id":"s","status":"declined"})"},
      {ev::StepCompleted{"s",
                         StepStatus::error,
                         "out",
                         2,
                         {{"a.txt", ChangeKind::remove, std::nullopt}, {"b.txt", ChangeKind::add, "+x\n"}}},
       R"({"type":"step.completed","step_id":"s","status":"error","output":"out","exit_code":2,)"
       R"("files":[{"path":"a.txt","change":"delete"},{"path":"b.txt","change":"add","diff":"+x\n"}]})"},
      {ev::StepStarted{"s", StepKind::search, "t", std::nullopt, std::nullopt, Json(nullptr)},
       R"({"type":"step.started","step_id":"s","kind":"search","title":"t","input":null})"},
      {ev::StepStarted{"s", StepKind::command, "t", "ls", "p", std::nullopt},
       R"({"type":"step.started","step_id":"s","kind":"command","title":"t","command":"ls","path":"p"})"},
      {ev::Usage{1, 2, std::nullopt}, R"({"type":"usage","input_tokens":1,"output_tokens":2})"},
      {ev::Usage{18446744073709551615ull, 0, 0.0123},
       R"({"type":"usage","input_tokens":18446744073709551615,"output_tokens":0,"cost_usd":0.0123})"},
      {ev::Usage{0, 0, nan}, R"({"type":"usage","input_tokens":0,"output_tokens":0,"cost_usd":null})"},
      {ev::Usage{0, 0, INFINITY}, R"({"type":"usage","input_tokens":0,"output_tokens":0,"cost_usd":null})"},
      {ev::PermissionDenied{"Bash", std::nullopt, std::nullopt}, R"({"type":"permission.denied","tool":"Bash"})"},
      {ev::TurnCompleted{true, "r"}, R"({"type":"turn.completed","is_error":true,"result":"r"})"},
      {ev::PlanUpdated{{{"a", PlanItemStatus::in_progress}}},
       R"({"type":"plan.updated","items":[{"text":"a","status":"in_progress"}]})"},
      {ev::UserMessage{"h\u00e9 \"q\"\n\u2026"}, "{\"type\":\"user.message\",\"text\":\"h\u00e9 \\\"q\\\"\\n\u2026\"}"},
      {ev::MessageDelta{"m", "x"}, R"({"type":"message.delta","message_id":"m","text":"x"})"},
      {ev::StepOutput{"s", "o"}, R"({"type":"step.output","step_id":"s","output":"o"})"},
      {ev::Error{"e"}, R"({"type":"error","message":"e"})"},
  };
  // Comparing whole strings checks the order of the keys as well as which keys appear.
  for (const auto& c : cases) EXPECT_EQ(written(c.event), c.json);
}

// Pins the wall clock so the envelope's ts can be predicted. unix_seconds truncates the millis, so
// 1700000000123 gives 1700000000.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t millis) : millis_(millis) {}
  std::chrono::steady_clock::time_point now_monotonic() const override { return {}; }
  std::int64_t unix_seconds() const override { return millis_ / 1000; }
  std::int64_t unix_millis() const override { return millis_; }

 private:
  std::int64_t millis_;
};

using testing::RecordingSink;

// Names and payloads of what the sink saw.
std::vector<std::string> names(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) out.push_back(e.name);
  return out;
}
std::vector<Json> payloads(const RecordingSink& sink) {
  std::vector<Json> out;
  for (const auto& e : sink.events()) out.push_back(e.payload);
  return out;
}

// A fresh new_session_seq() makes the first event seq 1. ts is the clock's unix millis, and the
// envelope keys come in the order v, session_id, seq, ts, source, event.
TEST(SessionEmitter, WritesTheEnvelopeAsSessionEvent) {
  auto sink = std::make_shared<RecordingSink>();
  SessionEmitter emitter{"s-1", "claude", make_session_event_sink(sink), new_session_seq(),
                         std::make_shared<FixedClock>(1700000000123)};
  emit_session_event(emitter, "vorn", ev::UserMessage{"fix it"});
  ASSERT_EQ(names(*sink), std::vector<std::string>{"session-event"});
  EXPECT_EQ(json_compact(payloads(*sink).at(0)),
            R"({"v":1,"session_id":"s-1","seq":1,"ts":1700000000123,"source":"vorn",)"
            R"("event":{"type":"user.message","text":"fix it"}})");

  std::string text;
  // Here the envelope is built by hand, so seq 7 and ts 0 are written exactly as given.
  write_session_envelope({1, "s", 7, 0, "codex", ev::Notice{"n"}}, text);
  EXPECT_EQ(text, R"({"v":1,"session_id":"s","seq":7,"ts":0,"source":"codex","event":{"type":"notice","text":"n"}})");
}

// -86400000 ms is one day before 1970. The written ts is clamped to 0 and is never negative.
TEST(SessionEmitter, ClockBefore1970GivesZero) {
  auto sink = std::make_shared<RecordingSink>();
  SessionEmitter emitter{"s", "codex", make_session_event_sink(sink), new_session_seq(),
                         std::make_shared<FixedClock>(-86400000)};
  emit_session_event(emitter, "codex", ev::Notice{"x"});
  EXPECT_EQ(payloads(*sink).at(0)["ts"], 0);
}

// Both sessions need a registry entry first, because turn() dereferences registry.find(id) without
// checking it.
TEST(SessionEmitter, SeqContinuesAcrossTurnsOfOneSessionAndRestartsForAnother) {
  SessionRegistry registry(std::nullopt);
  registry.locked([](SessionRegistry::Map& sessions) {
    sessions["a"].folder = "/w";
    sessions["b"].folder = "/w";
  });
  auto sink = std::make_shared<RecordingSink>();
  auto turn = [&](const std::string& id, AgentKind agent) {
    return SessionEmitter{id, std::string(agent_kind_name(agent)), make_session_event_sink(sink),
                          registry.find(id)->seq, std::make_shared<FixedClock>(1)};
  };
  {
    auto first = turn("a", AgentKind::claude);
    emit_session_event(first, "vorn", ev::UserMessage{"one"});
    // first.source is the agent name built in turn(); the check on sent.at(1) expects it to be
    // "claude".
    emit_session_event(first, first.source, ev::Message{"m", "hi"});
    emit_session_event(first, "vorn", ev::SessionEnded{0, false});
  }
  // Even with a different agent, session "a" continues from 4. Session "b" has its own counter and
  // starts at 1.
  auto second = turn("a", AgentKind::codex);
  emit_session_event(second, "vorn", ev::UserMessage{"two"});
  emit_session_event(turn("b", AgentKind::claude), "vorn", ev::UserMessage{"other"});

  std::vector<std::pair<std::string, std::uint64_t>> seen;
  auto sent = payloads(*sink);
  for (const auto& p : sent) seen.emplace_back(p["session_id"], p["seq"]);
  std::vector<std::pair<std::string, std::uint64_t>> want = {{"a", 1}, {"a", 2}, {"a", 3}, {"a", 4}, {"b", 1}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(sent.at(1)["source"], "claude");
}

TEST(SessionEmitter, ConcurrentEmittersGetDistinctGapFreeNumbers) {
  auto seq = new_session_seq();
  std::mutex mutex;
  std::vector<std::uint64_t> numbers;
  // The mutex only guards the vector of collected numbers. The numbering itself comes from the
  // shared counter seq.
  auto sink = std::make_shared<const SessionSink>([&](SessionEnvelope envelope) {
    std::lock_guard lock(mutex);
    numbers.push_back(envelope.seq);
  });
  // A large count per thread makes it likely that the two threads actually interleave.
  constexpr int per_thread = 20000;
  auto run = [&](std::string source) {
    SessionEmitter emitter{"s", source, sink, seq, std::make_shared<FixedClock>(5)};
    for (int i = 0; i < per_thread; ++i) emit_session_event(emitter, source, ev::Notice{"n"});
  };
  std::thread a(run, "vorn");
  std::thread b(run, "claude");
  a.join();
  b.join();
  ASSERT_EQ(numbers.size(), 2u * per_thread);
  std::sort(numbers.begin(), numbers.end());
  // Once sorted, the numbers must be exactly 1 through 40000, so any repeated or skipped number
  // fails at its position.
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i + 1);
}

}  // namespace
}  // namespace vorn
