/*
 * Checks the session registry's stop, idle, answered and ended bookkeeping, then how session-start
 * arguments are read in object and array form and how a reader error reaches the command table.
 * The registry tests share one pattern: build the fixture, signal or mark sessions through the
 * free functions, then read the result back through find, wait_for_answered_turn or the stop
 * sources the fixture kept. In the cancellation test the order matters, since the stop naming a
 * start id has to come before the wait that carries that id.
 */
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "session/registry.hpp"
#include "session/start_args.hpp"

namespace vorn {
namespace {

// A registry with an idle session "idle" and two running ones, "run1" and "run2".
struct Registry {
  SessionRegistry registry{std::filesystem::path("/home/dev")};
  // The fixture keeps its own copies of the stop sources, and copies of a std::stop_source share
  // one stop state, so stop_requested shows whether a stop reached each running session.
  std::stop_source run1, run2;
  Registry() {
    // locked hands the callback the map itself, and operator[] creates each entry, so run1 and
    // run2 differ from idle only in having a stop source set.
    registry.locked([&](SessionRegistry::Map& sessions) {
      sessions["idle"].folder = "/w";
      sessions["run1"].stop = run1;
      sessions["run2"].stop = run2;
    });
  }
};

TEST(SessionRegistry, StopAnswersWhetherARunningTurnWasSignalled) {
  Registry r;
  // A stop answers false for an unknown name and for a session with no stop source, and true
  // whenever a running session still has its source, even one already signalled.
  EXPECT_FALSE(request_session_stop(r.registry, "unknown"));
  EXPECT_FALSE(request_session_stop(r.registry, "idle"));
  EXPECT_TRUE(request_session_stop(r.registry, "run1"));
  EXPECT_TRUE(r.run1.stop_requested());
  EXPECT_FALSE(r.run2.stop_requested());
  // Until the runner marks the turn idle, a second stop answers true again.
  EXPECT_TRUE(request_session_stop(r.registry, "run1"));
  // Marking idle clears the stop source, which is why the next stop answers false and stop holds
  // no value afterwards.
  session_mark_idle(r.registry, "run1");
  EXPECT_FALSE(request_session_stop(r.registry, "run1"));
  EXPECT_FALSE(r.registry.find("run1")->stop.has_value());
  session_mark_idle(r.registry, "unknown");  // nothing to do, no failure
  EXPECT_EQ(r.registry.home(), std::filesystem::path("/home/dev"));
}

// The page sends a start while the answered turn's agent ends, then gives it
// up; the start runs on a worker and may reach its wait only after the stop.
TEST(SessionRegistry, AStartGivenUpBeforeItWaitsIsCancelledWhenItComes) {
  Registry r;
  session_mark_answered(r.registry, "run1");
  // The third argument names the start being given up; run1's own source is still signalled, and
  // the id is remembered so that a later wait carrying it can be cancelled.
  EXPECT_TRUE(request_session_stop(r.registry, "run1", "start-2"));
  EXPECT_TRUE(r.run1.stop_requested()) << "the ending agent is ended as ever";
  session_mark_idle(r.registry, "run1");
  session_mark_ended(r.registry, "run1");
  // After idle and ended, only the wait carrying the given-up id is cancelled; another id or no id
  // returns idle, and run2, still running, answers running, so the id belongs to run1 alone.
  EXPECT_EQ(r.registry.wait_for_answered_turn("run1", "start-2"), TurnWait::cancelled);
  EXPECT_EQ(r.registry.wait_for_answered_turn("run1", "start-3"), TurnWait::idle) << "a later start goes on";
  EXPECT_EQ(r.registry.wait_for_answered_turn("run1"), TurnWait::idle);
  EXPECT_EQ(r.registry.wait_for_answered_turn("run2", "start-2"), TurnWait::running) << "ids belong to their session";
}

TEST(SessionRegistry, StopAllSignalsEveryRunningTurnAndKeepsEntries) {
  Registry r;
  // Stop-all signals both running sessions and leaves the idle entry in place with no stop source.
  stop_all_sessions(r.registry);
  EXPECT_TRUE(r.run1.stop_requested());
  EXPECT_TRUE(r.run2.stop_requested());
  EXPECT_TRUE(r.registry.find("idle").has_value());
  EXPECT_FALSE(r.registry.find("idle")->stop.has_value());

  // A registry with no home folder and no sessions; stop-all on it creates no entry.
  SessionRegistry empty(std::nullopt);
  stop_all_sessions(empty);
  EXPECT_FALSE(empty.find("idle").has_value());
}

TEST(SessionRegistry, NativeIdIsRecordedForKnownSessionsOnly) {
  Registry r;
  r.registry.set_native_session_id("idle", "th-1");
  // A native id for an unknown name is ignored rather than creating an entry, which find confirms
  // by returning nullopt.
  r.registry.set_native_session_id("unknown", "th-2");
  EXPECT_EQ(r.registry.find("idle")->native_session_id, "th-1");
  EXPECT_FALSE(r.registry.find("unknown").has_value());
}

Json full_object() {
  // Every field is present, claude_session is null and an extra key is included, which the reader
  // is expected to skip since the read succeeds.
  return Json::parse(R"j({"session_id":"s1","folder_id":"f1","agent":"opencode","prompt":"Build it","mode":"plan",
    "model":"m","allow":["Read","Bash(ls)"],"vorn_model":true,"ollama":false,"allow_all":true,
    "assistant":"as_1","claude_session":null,"extra":42})j");
}

TEST(StartArgs, ObjectAndArrayFormsReadAlike) {
  auto from_object = StartArgs::from_json(full_object());
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(from_object->session_id, "s1");
  EXPECT_EQ(from_object->agent, AgentKind::opencode);
  EXPECT_EQ(from_object->mode, SessionMode::plan);
  EXPECT_EQ(from_object->allow, (std::vector<std::string>{"Read", "Bash(ls)"}));
  EXPECT_TRUE(from_object->vorn_model);
  EXPECT_TRUE(from_object->allow_all);
  EXPECT_EQ(from_object->assistant, "as_1");
  EXPECT_EQ(from_object->claude_session, std::nullopt);

  auto from_array = StartArgs::from_json(Json::parse(
      R"j(["s1","f1",{"opencode":null},"Build it",{"plan":null},"m",["Read","Bash(ls)"],true,false,true,"as_1",null])j"));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, *from_object);
}

TEST(StartArgs, DefaultsForAbsentOptionalFields) {
  auto args = StartArgs::from_json(Json::parse(R"({"folder_id":"f","agent":"codex","prompt":"p","mode":"build"})"));
  ASSERT_TRUE(args) << args.error();
  // Only the four required fields are given, so the result must equal a StartArgs built from a
  // null session_id and those four, with every other field at its default.
  EXPECT_EQ(*args, (StartArgs{std::nullopt, "f", AgentKind::codex, "p", SessionMode::build}));
  // A five-element array with a null session_id is accepted; the error cases show that three or
  // thirteen elements are not.
  auto short_array = StartArgs::from_json(Json::parse(R"([null,"f","claude","p","build"])"));
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(short_array->agent, AgentKind::claude);
}

TEST(StartArgs, RefusesMissingOrMistypedFields) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"agent":"codex","prompt":"p","mode":"build"})", "missing field `folder_id`"},
      {R"({"folder_id":"f","agent":{"codex":1},"prompt":"p","mode":"build"})", "invalid type: integer `1`, expected unit"},
      {R"({"folder_id":"f","agent":"cursor","prompt":"p","mode":"build"})", "unknown variant `cursor`"},
      {R"({"folder_id":"f","agent":"codex","prompt":"p","mode":"ask"})", "unknown variant `ask`"},
      {R"({"folder_id":"f","agent":"codex","prompt":"p","mode":{"plan":null,"build":null}})", "single key"},
      {R"({"folder_id":"f","agent":"codex","prompt":5,"mode":"build"})", "invalid type: integer `5`, expected a string"},
      {R"({"folder_id":"f","agent":"codex","prompt":"p","mode":"build","allow":"Read"})", "expected a sequence"},
      {R"({"folder_id":"f","agent":"codex","prompt":"p","mode":"build","allow_all":null})", "expected a boolean"},
      {R"({"folder_id":"f","agent":"codex","prompt":"p","mode":"build","model":7})", "expected a string"},
      {R"([null,"f","claude"])", "invalid length 3"},
      {R"([null,"f","claude","p","build",null,[],false,false,false,null,null,1])", "invalid length 13"},
      {R"("args")", "expected struct StartArgs"},
  };
  for (const auto& c : cases) {
    // Only a fragment of each error is matched, so the full message may carry more text around it.
    auto args = StartArgs::from_json(Json::parse(c.json));
    ASSERT_FALSE(args) << c.json;
    EXPECT_NE(args.error().find(c.error), std::string::npos) << c.json << " gave " << args.error();
  }
}

TEST(StartArgs, ReaderErrorBecomesTheCommandsArgumentError) {
  const auto* spec = find_command("session_start");
  ASSERT_NE(spec, nullptr);
  AppState state;
  Invocation inv;
  inv.command = "session_start";
  // The args object lacks folder_id, so the reader's message is expected to come back wrapped with
  // the argument's name and the command's name.
  inv.args = Json::parse(R"({"args":{"agent":"codex","prompt":"p","mode":"build"}})");
  inv.caller.window_label = "main";
  auto result = spec->run(inv, AppHandle{}, &state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid args `args` for command `session_start`: missing field `folder_id`");
}

}  // namespace
}  // namespace vorn
