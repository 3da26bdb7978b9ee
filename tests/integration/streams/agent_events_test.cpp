#include <gtest/gtest.h>

#include "app/command_bodies.hpp"
#include "portal/agent_events.hpp"
#include "stream_fixture.hpp"

namespace vorn::test {
namespace {

const std::string kEvents = "/api/portal/agents/a1/proxy/events";

class AgentStream : public StreamTest {
 protected:
  // Runs one assistant's task to its end; the task stops itself after `pauses` has run out.
  void run(RecordedPauses& pauses, std::chrono::milliseconds idle = 1s) {
    auto gate = std::make_shared<StreamGate>();
    AgentStreamTask task{"a1", source(), std::make_shared<AgentSink>(app.events, gate), timing(pauses, idle)};
    run_to_end([&] { agent_events_stream(task); }, *gate);
  }
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& p : payloads("agent-event")) out.push_back(p.at("event"));
    return out;
  }
};

TEST_F(AgentStream, SignedOutAtStartClosesAndSaysSo) {
  RecordedPauses pauses;
  run(pauses);
  const std::vector<std::pair<std::string, Json>> expected{
      {"agent-stream", {{"agent_id", "a1"}, {"state", "connecting"}}},
      {"agent-stream", {{"agent_id", "a1"}, {"state", "closed"}}},
      {"auth-changed", {{"status", "signed_out"}}}};
  EXPECT_EQ(emitted(), expected);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AgentStream, FailedAttemptsWaitLongerEachTimeUpToThirtySeconds) {
  sign_in();
  server.on("GET", kEvents, {status_only(404)});
  RecordedPauses pauses(7);
  run(pauses);
  EXPECT_EQ(pauses.seconds(), (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
  // "connecting" at the start of every attempt and again before every wait.
  EXPECT_EQ(states("agent-stream"), std::vector<std::string>(14, "connecting"));
  ASSERT_EQ(server.count("GET", kEvents), 7u);
  const auto request = server.requests().front();
  EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(request.header("accept"), "text/event-stream");
  EXPECT_EQ(request.header("user-agent"), "VornDesktop/0.2.34");
}

TEST_F(AgentStream, EventsReachTheFrontEndWithTheirKind) {
  sign_in();
  server.on("GET", kEvents,
            {stream_of({sse("{}", "hello"), sse(R"({"a":1})"),
                        // a "kind" already there is replaced where it stands
                        sse(R"({"kind":"x","b":2})", "tool"), "data: [1]\n\ndata: 5\n\ndata: not json\n\n",
                        sse(R"({"c":3})", "step"), "event: msg\ndata: {\"d\"", ":4}\n\n"})});
  RecordedPauses pauses(1);
  run(pauses);
  EXPECT_EQ(events(), (std::vector<Json>{Json::parse(R"({"a":1})"), Json::parse(R"({"kind":"tool","b":2})"),
                                         Json::parse(R"({"c":3,"kind":"step"})"),
                                         Json::parse(R"({"d":4,"kind":"msg"})")}));
  EXPECT_EQ(states("agent-stream"), (std::vector<std::string>{"connecting", "open", "connecting"}));
}

// A connection on which any chunk arrived starts the delays again at 1 s: a
// whole event, a part of one, or a keep-alive comment alone. A quiet stream
// cut now and then by a proxy never climbs to 30 s.
TEST_F(AgentStream, AnyChunkResetsTheDelay) {
  sign_in();
  server.on("GET", kEvents,
            {status_only(404), status_only(404), stream_of({sse("{}", "hello")}), status_only(404), status_only(404),
             stream_of({"d"}), status_only(404), stream_of({": keep-alive\n\n"}), stream_of({": keep-alive\n\n"}),
             stream_of({": keep-alive\n\n"}), status_only(404), status_only(404)});
  RecordedPauses pauses(12);
  run(pauses);
  EXPECT_EQ(pauses.seconds(), (std::vector<int>{1, 2, 1, 2, 4, 1, 2, 1, 1, 1, 2, 4}));
}

TEST_F(AgentStream, SilenceBeyondTheIdleLimitReconnects) {
  sign_in();
  CannedAnswer no_head = FakeVornServer::reply(200);
  no_head.delay_head = 30s;
  server.on("GET", kEvents, {stream_of({sse("{}", "hello")}, true)});
  RecordedPauses first(1);
  run(first);
  EXPECT_EQ(first.seconds(), std::vector<int>{1});  // the hello counted: a chunk and an event arrived

  server.on("GET", kEvents, {no_head});
  RecordedPauses second(1);
  run(second);  // without a bound on the wait for the head this never ends
  EXPECT_EQ(second.seconds(), std::vector<int>{1});
  EXPECT_EQ(states("agent-stream").back(), "connecting");
}

TEST_F(AgentStream, AnUnfinishedEventPastEightMebibytesEndsTheConnection) {
  sign_in();
  // The event would finish after 9 MiB; the connection ends before it does.
  const std::string piece(64 * 1024, 'x');
  std::vector<std::string> chunks{"data: {\"big\":\""};
  for (int i = 0; i < 9 * 16; ++i) chunks.push_back(piece);
  chunks.push_back("\"}\n\n");
  server.on("GET", kEvents, {stream_of(chunks, true), stream_of({sse(R"({"small":1})")})});
  RecordedPauses pauses(2);
  run(pauses, 30s);
  EXPECT_EQ(events(), std::vector<Json>{Json::parse(R"({"small":1})")});
  EXPECT_EQ(pauses.seconds(), (std::vector<int>{1, 1}));
}

TEST_F(AgentStream, A401RefreshesOnceAndTheNextAttemptUsesTheNewToken) {
  sign_in();
  server.serve_token_refresh("ref-1", FakeVornServer::issued_tokens("tok-2", "ref-2"));
  server.on("GET", kEvents, {status_only(401), stream_of({sse(R"({"a":1})")})});
  RecordedPauses pauses(2);
  run(pauses);
  EXPECT_EQ(server.count("POST", "/api/portal/token/refresh"), 1u);
  auto sent = server.requests();
  std::vector<std::string> bearers;
  for (const auto& r : sent)
    if (r.path == kEvents) bearers.push_back(r.header("authorization").value_or(""));
  EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-2"}));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(pauses.seconds(), (std::vector<int>{1, 1}));
}

TEST_F(AgentStream, A401WhoseRefreshIsRefusedSignsOut) {
  sign_in();
  server.serve_token_refresh("some-other-token", FakeVornServer::issued_tokens("tok-2", "ref-2"));
  server.on("GET", kEvents, {status_only(401)});
  RecordedPauses pauses;
  run(pauses);
  EXPECT_TRUE(pauses.seconds().empty());
  EXPECT_EQ(states("agent-stream"), (std::vector<std::string>{"connecting", "closed"}));
  EXPECT_EQ(payloads("auth-changed").size(), 1u);
  EXPECT_FALSE(tokens->load(server.base_url()));
}

}  // namespace
}  // namespace vorn::test
