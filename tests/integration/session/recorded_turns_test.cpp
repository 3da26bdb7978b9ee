// Turns of today's agents, replayed by the fake agent from recorded output
// (tests/fixtures/<agent>/today-*), through "session_start" and the runner.
#include "session/claude_history.hpp"
#include "session/conversation_usage.hpp"
#include "session/resume_failure.hpp"
#include "session/session_runner.hpp"
#include "session_fixture.hpp"

namespace vorn::testing {
namespace {

const fs::path fixtures = fs::path(VORN_FIXTURES_DIR);

std::string replay(const std::string& agent, const std::string& name) {
  return "outfile " + (fixtures / agent / ("today-" + name + ".jsonl")).string();
}
std::string replay_stderr(const std::string& agent, const std::string& name) {
  return "errfile " + (fixtures / agent / ("today-" + name + ".stderr")).string();
}

bool has(const std::vector<std::string>& argv, std::string_view arg) {
  return std::find(argv.begin(), argv.end(), arg) != argv.end();
}

std::optional<std::string> after(const std::vector<std::string>& argv, std::string_view flag) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  if (it == argv.end() || it + 1 == argv.end()) return std::nullopt;
  return *(it + 1);
}

// The events of the session's latest turn, from its "user.message" on.
std::vector<Json> last_turn(const std::vector<Json>& list) {
  std::vector<Json> turn;
  for (const auto& e : list) {
    if (e["event"]["type"] == "user.message") turn.clear();
    turn.push_back(e);
  }
  return turn;
}

class RecordedTurnTest : public SessionTest {
 protected:
  static std::vector<std::string> argv_of(const std::string& agent) {
    return record(agent)["argv"].get<std::vector<std::string>>();
  }
};

TEST_F(RecordedTurnTest, PlanTurnsRefuseEveryToolThatChangesFiles) {
  // A plan turn of the agent, even with everything allowed and rules for a
  // command and for writing; the agent's arguments.
  auto plan_turn = [&](const std::string& agent) {
    script(agent, {});
    wait_ended(start({{"agent", agent}, {"prompt", "Plan it"}, {"mode", "plan"}, {"allow_all", true},
                      {"allow", {"Bash(npm test)", "Write", "WebFetch"}}}));
    return argv_of(agent);
  };

  const auto claude_argv = plan_turn("claude");
  EXPECT_EQ(after(claude_argv, "--permission-mode"), "plan");
  const std::string refused = after(claude_argv, "--disallowedTools").value_or("");
  for (const char* tool : {"Bash", "Edit", "MultiEdit", "Write", "NotebookEdit"})
    EXPECT_NE(refused.find(tool), std::string::npos) << tool;
  EXPECT_EQ(after(claude_argv, "--allowedTools"), "Read,Glob,Grep,LS,TodoWrite");

  const auto codex_argv = plan_turn("codex");
  EXPECT_EQ(after(codex_argv, "--sandbox"), "read-only");
  EXPECT_FALSE(has(codex_argv, "sandbox_workspace_write.network_access=true"));
  EXPECT_FALSE(has(codex_argv, "--dangerously-bypass-approvals-and-sandbox"));

  EXPECT_EQ(after(plan_turn("opencode"), "--agent"), "plan");
  const Json config = Json::parse(record("opencode")["env"]["OPENCODE_CONFIG_CONTENT"].get<std::string>());
  EXPECT_EQ(config["permission"]["bash"], Json({{"*", "deny"}}));
  EXPECT_EQ(config["permission"]["edit"], "deny");
  EXPECT_EQ(config["permission"]["webfetch"], "deny");
}

TEST_F(RecordedTurnTest, EachTurnCarriesItsOwnModeRuleResumedOrNot) {
  script("claude", {replay("claude", "build")});
  const std::string id = start({{"agent", "claude"}, {"prompt", "Build it"}});
  wait_ended(id);
  script("claude", {replay("claude", "plan")});
  start({{"agent", "claude"}, {"prompt", "Now plan"}, {"session_id", id}, {"mode", "plan"}});
  wait_ended(id, 2);
  const Json planned = record("claude");
  EXPECT_TRUE(after(argv_of("claude"), "--resume").has_value());
  EXPECT_NE(planned["stdin"].get<std::string>().find("[[answer]]"), std::string::npos);

  script("claude", {replay("claude", "resume")});
  start({{"agent", "claude"}, {"prompt", "Go ahead"}, {"session_id", id}});
  wait_ended(id, 3);
  EXPECT_EQ(record("claude")["stdin"], "Go ahead");
  for (const auto& arg : argv_of("claude")) EXPECT_EQ(arg.find("[[answer]]"), std::string::npos);
}

TEST_F(RecordedTurnTest, AResumeTheAgentCannotFindEndsWithItsReasonAndTheNextTurnStartsAfresh) {
  struct Case {
    std::string agent;
    std::vector<std::string> failing;  // the second turn's script
    std::string resume_flag;
    std::string reason;  // the words the person sees
  };
  const std::vector<Case> cases{
      {"claude",
       {replay("claude", "unknown-resume"),
        "err No conversation found with session ID: 6a1e7d0c-0000-4000-8000-00000000beef", "exit 1"},
       "--resume",
       "No conversation found with session ID: 6a1e7d0c-0000-4000-8000-00000000beef"},
      {"codex",
       {replay_stderr("codex", "unknown-resume"), "exit 1"},
       "resume",
       "Error: thread/resume: thread/resume failed: no rollout found for thread id "
       "01a274d7-0000-7000-8000-00000000beef (code -32600)"},
      {"opencode", {replay_stderr("opencode", "unknown-resume"), "exit 1"}, "--session", "Error: Session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    script(c.agent, {replay(c.agent, "build")});
    const std::string id = start({{"agent", c.agent}, {"prompt", "one"}});
    wait_ended(id);
    const auto native = st->sessions->find(id)->native_session_id;
    ASSERT_TRUE(native);

    script(c.agent, c.failing);
    start({{"agent", c.agent}, {"prompt", "two"}, {"session_id", id}});
    const auto turn = last_turn(wait_ended(id, 2));
    EXPECT_EQ(after(argv_of(c.agent), c.resume_flag), *native);
    // The reason once, in words; then the notice; then the end.
    ASSERT_GE(turn.size(), 3u);
    const Json& failure = turn[turn.size() - 3]["event"];
    if (failure["type"] == "turn.completed") {
      EXPECT_EQ(failure["is_error"], true);
      EXPECT_EQ(failure["result"], c.reason);
    } else {
      EXPECT_EQ(failure, Json({{"type", "error"}, {"message", c.reason}}));
    }
    EXPECT_EQ(count_type(turn, "error") + count_type(turn, "turn.completed"), 1u);
    // A turn that never reached the model has no usage and no cost notice.
    EXPECT_EQ(count_type(turn, "usage"), 0u);
    for (const auto& e : turn) EXPECT_EQ(e["event"].value("text", "").find("isn't known"), std::string::npos);
    EXPECT_EQ(turn[turn.size() - 2]["event"],
              Json({{"type", "notice"}, {"text", std::string(kConversationGoneNotice)}}));
    EXPECT_EQ(turn[turn.size() - 2]["source"], "vorn");
    EXPECT_FALSE(st->sessions->find(id)->native_session_id);

    script(c.agent, {});
    start({{"agent", c.agent}, {"prompt", "three"}, {"session_id", id}});
    wait_ended(id, 3);
    EXPECT_FALSE(has(argv_of(c.agent), c.resume_flag));
  }
}

TEST_F(RecordedTurnTest, AFailedTurnThatIsNoMissingConversationKeepsTheResumeId) {
  script("codex", {replay("codex", "build")});
  const std::string id = start({{"agent", "codex"}, {"prompt", "one"}});
  wait_ended(id);
  script("codex", {replay("codex", "provider-error-raw"), "err some other trouble", "exit 1"});
  start({{"agent", "codex"}, {"prompt", "two"}, {"session_id", id}});
  const auto turn = last_turn(wait_ended(id, 2));
  for (const auto& e : turn) EXPECT_NE(e["event"].value("text", ""), kConversationGoneNotice);
  EXPECT_TRUE(st->sessions->find(id)->native_session_id);
}

TEST_F(RecordedTurnTest, UsageOfAResumedTurnIsTheTurnsOwn) {
  auto usages = [](const std::vector<Json>& list) {
    std::vector<Json> out;
    for (const auto& e : list)
      if (e["event"]["type"] == "usage") out.push_back(e["event"]);
    return out;
  };
  // The recorded plan turn, then the recorded turn that resumes it; the usage events of both.
  auto plan_then_resume = [&](const std::string& agent, std::string& id) {
    script(agent, {replay(agent, "plan")});
    id = start({{"agent", agent}, {"prompt", "plan"}, {"mode", "plan"}});
    wait_ended(id);
    script(agent, {replay(agent, "resume")});
    start({{"agent", agent}, {"prompt", "go"}, {"session_id", id}});
    return usages(wait_ended(id, 2));
  };

  // Codex counts its thread's tokens: 900/150 after the plan, 1500/250 after the next turn.
  std::string codex;
  const auto codex_usage = plan_then_resume("codex", codex);
  ASSERT_EQ(codex_usage.size(), 2u);
  EXPECT_EQ(codex_usage[0], Json({{"type", "usage"}, {"input_tokens", 900}, {"output_tokens", 150}}));
  EXPECT_EQ(codex_usage[1], Json({{"type", "usage"}, {"input_tokens", 600}, {"output_tokens", 100}}));

  // Claude Code's cost is the session's ($0.011, then $0.0176); its tokens are the turn's.
  std::string claude;
  const auto claude_usage = plan_then_resume("claude", claude);
  ASSERT_EQ(claude_usage.size(), 2u);
  EXPECT_DOUBLE_EQ(claude_usage[0]["cost_usd"].get<double>(), 0.011);
  EXPECT_NEAR(claude_usage[1]["cost_usd"].get<double>(), 0.0066, 1e-12);
  EXPECT_EQ(claude_usage[1]["input_tokens"], 900);

  // A new conversation in the same session starts from nothing again.
  script("claude", {});
  start({{"agent", "claude"}, {"prompt", "switch"}, {"session_id", codex}});
  wait_ended(codex, 3);
  start({{"agent", "codex"}, {"prompt", "back"}, {"session_id", codex}});
  const auto fresh = usages(wait_ended(codex, 4));
  EXPECT_EQ(fresh.back(), Json({{"type", "usage"}, {"input_tokens", 1500}, {"output_tokens", 250}}));
}

TEST_F(RecordedTurnTest, UsageAfterARestartOrAStoppedTurnIsNeverTheConversationsTotal) {
  auto usage_and_notices = [](const std::vector<Json>& turn) {
    std::vector<Json> out;
    for (const auto& e : turn)
      if (e["event"]["type"] == "usage" || (e["event"]["type"] == "notice" && e["source"] == "vorn"))
        out.push_back(e["event"]);
    return out;
  };
  const std::string claude_id = "22128eab-c4f0-45c6-a71b-17e68935e2b1";  // the recorded conversation
  write_text(home / ".claude" / "projects" / claude_project_dir_name(work) / (claude_id + ".jsonl"),
             read_text(fixtures / "claude" / "today-plan.jsonl"));
  auto restart = [&] { st->sessions = std::make_shared<SessionRegistry>(home); };
  auto continue_stored = [&] {
    script("claude", {replay("claude", "resume")});
    const std::string id = start({{"agent", "claude"}, {"prompt", "go"}, {"claude_session", claude_id}});
    return usage_and_notices(last_turn(wait_ended(id)));
  };

  // The plan turn ($0.011 so far), then after a restart the stored conversation
  // goes on ($0.0176 so far): the turn's own cost is the difference.
  script("claude", {replay("claude", "plan")});
  wait_ended(start({{"agent", "claude"}, {"prompt", "plan"}, {"mode", "plan"}}));
  restart();
  auto after_restart = continue_stored();
  ASSERT_EQ(after_restart.size(), 1u);
  EXPECT_NEAR(after_restart[0]["cost_usd"].get<double>(), 0.0066, 1e-12);
  EXPECT_EQ(after_restart[0]["input_tokens"], 900);

  // Without a record of what came before, the cost is not guessed.
  fs::remove(st->cache_dir / kConversationUsageFile);
  restart();
  const auto unknown = continue_stored();
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0], Json({{"type", "usage"}, {"input_tokens", 900}, {"output_tokens", 150}}));
  EXPECT_EQ(unknown[1], Json({{"type", "notice"},
                              {"text", "This turn's cost isn't known: Claude Code counts the whole conversation, "
                                       "which has cost $0.0176 so far."}}));

  // Codex: 900/150 after the plan; a stopped turn of the same thread; then
  // 1500/250, which may or may not hold what the stopped turn used.
  script("codex", {replay("codex", "plan")});
  const std::string codex = start({{"agent", "codex"}, {"prompt", "plan"}, {"mode", "plan"}});
  wait_ended(codex);
  script("codex", {R"(out {"type":"thread.started","thread_id":"01a274d9-c7f9-7f51-b903-9751535ad980"})", "hang"});
  start({{"agent", "codex"}, {"prompt", "go"}, {"session_id", codex}});
  wait_for(codex, "session.started", 2);
  EXPECT_EQ(call("session_stop", {{"sessionId", codex}}), Json(true));
  wait_ended(codex, 2);
  script("codex", {replay("codex", "resume")});
  start({{"agent", "codex"}, {"prompt", "again"}, {"session_id", codex}});
  EXPECT_EQ(usage_and_notices(last_turn(wait_ended(codex, 3))),
            std::vector<Json>{Json({{"type", "notice"},
                                    {"text", "This turn's token use isn't known: Codex counts the whole conversation, "
                                             "which has used 1500 tokens in and 250 out so far."}})});
  // From there on the turns' own figures are known again.
  script("codex", {R"(out {"type":"thread.started","thread_id":"01a274d9-c7f9-7f51-b903-9751535ad980"})",
                   R"(out {"type":"turn.completed","usage":{"input_tokens":1700,"output_tokens":260}})"});
  start({{"agent", "codex"}, {"prompt", "more"}, {"session_id", codex}});
  EXPECT_EQ(usage_and_notices(last_turn(wait_ended(codex, 4))),
            std::vector<Json>{Json({{"type", "usage"}, {"input_tokens", 200}, {"output_tokens", 10}})});
}

TEST_F(RecordedTurnTest, AnAgentLingeringAfterItsTurnIsEndedAndTheSessionTakesTheNextTurn) {
  script("codex", {replay("codex", "build"), "hang"});
  const std::string id = start({{"agent", "codex"}, {"prompt", "one"}});
  const auto list = wait_ended(id);
  const int pid = record("codex")["pid"];
  EXPECT_TRUE(process_gone(pid));
  // The turn succeeded; ending its agent afterwards makes it no failure.
  EXPECT_EQ(list.back()["event"], Json({{"type", "session.ended"}, {"exit_code", 0}, {"stopped", false}}));
  EXPECT_EQ(count_type(list, "error"), 0u);
  script("codex", {});
  EXPECT_EQ(start({{"agent", "codex"}, {"prompt", "two"}, {"session_id", id}}), id);
  wait_ended(id, 2);
}

TEST_F(RecordedTurnTest, AnAgentFinishingItsOwnFilesAfterItsTurnHasTheTimeToDoIt) {
  // Writes a file of its own 1.5 s after its turn completed, then exits.
  script("codex", {replay("codex", "build"), "sleep 1500", "file written-late", "exit 0"});
  const auto list = wait_ended(start({{"agent", "codex"}, {"prompt", "one"}}));
  EXPECT_TRUE(fs::exists(work / "written-late"));
  EXPECT_EQ(list.back()["event"], Json({{"type", "session.ended"}, {"exit_code", 0}, {"stopped", false}}));
  EXPECT_EQ(count_type(list, "error"), 0u);
}

TEST_F(RecordedTurnTest, AnAgentLingeringAfterItsClosingErrorIsEndedToo) {
  // Codex reports the resume it cannot make, then takes its time to exit.
  script("codex", {replay("codex", "build")});
  const std::string id = start({{"agent", "codex"}, {"prompt", "one"}});
  wait_ended(id);
  script("codex", {replay_stderr("codex", "unknown-resume"), "hang"});
  start({{"agent", "codex"}, {"prompt", "two"}, {"session_id", id}});
  const auto turn = last_turn(wait_ended(id, 2));
  EXPECT_TRUE(process_gone(record("codex")["pid"]));
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2]["event"], Json({{"type", "notice"}, {"text", std::string(kConversationGoneNotice)}}));
  EXPECT_EQ(turn.back()["event"]["stopped"], false);
  EXPECT_NE(turn.back()["event"]["exit_code"], 0);
}

TEST_F(RecordedTurnTest, ARefusedCommandStillEndsTheTurn) {
  // Denied by the configuration: the agent is told, answers, and the turn ends properly.
  script("opencode", {replay("opencode", "refused")});
  const auto denied = wait_ended(start({{"agent", "opencode"}, {"prompt", "Run the tests"}}));
  EXPECT_EQ(count_type(denied, "permission.denied"), 1u);
  EXPECT_EQ(count_type(denied, "usage"), 1u);
  EXPECT_EQ(count_type(denied, "turn.completed"), 1u);
  // Only the one at its start, saying it has no shell.
  ASSERT_EQ(count_type(denied, "notice"), 1u);
  EXPECT_EQ(denied[1]["event"]["type"], "notice");

  // An agent that gives up at a step needing approval: the program ends the
  // turn with what was needed.
  script("opencode", {replay("opencode", "refused-ask"), replay_stderr("opencode", "refused-ask")});
  const auto stopped = wait_ended(start({{"agent", "opencode"}, {"prompt", "Run the tests"}}));
  ASSERT_GE(stopped.size(), 2u);
  EXPECT_EQ(count_type(stopped, "turn.completed"), 0u);
  EXPECT_EQ(count_type(stopped, "error"), 0u);
  EXPECT_EQ(stopped[stopped.size() - 2]["event"],
            Json({{"type", "notice"},
                  {"text", "The agent stopped at a step that needs your approval: Bash (npm test). Allow it for this "
                           "session, then ask again."}}));
}

// Each refusal carries the rule that would let exactly that call run, where one can be made;
// where none can, the rule that allows every such call for the session.
TEST_F(RecordedTurnTest, ARefusedCallCarriesTheRuleThatWouldAllowIt) {
  struct Case {
    std::string agent, fixture;
    std::vector<Json> rules;  // [rule, session_rule] of each "permission.denied", in order; null: none
  };
  const Json none;
  const std::vector<Case> cases{
      {"claude", "refused", {Json{"Bash(npm test)", none}}},
      {"claude", "refused-rule", {Json{"Bash(npm run build)", none}}},  // with npm test allowed, the build it was not
      {"opencode", "refused-other", {Json{"Bash(npm run build)", none}}},
      {"opencode", "refused-ask", {Json{"Bash(npm test)", none}}},
      // A write to a file directly in /tmp: no rule opens a folder every program shares.
      {"opencode", "refused-rule", {Json{"Bash(npm test)", none}, Json{none, none}}},
      {"opencode", "refused", {Json{none, "Bash"}}},  // no shell at all: the call names no command
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.fixture);
    script(c.agent, {replay(c.agent, c.fixture)});
    std::vector<Json> rules;
    for (const auto& e : wait_ended(start({{"agent", c.agent}, {"prompt", "Run the tests"}})))
      if (e["event"]["type"] == "permission.denied")
        rules.push_back(Json{e["event"].value("rule", Json()), e["event"].value("session_rule", Json())});
    EXPECT_EQ(rules, c.rules);
  }
}

TEST_F(RecordedTurnTest, AProviderErrorIsOneErrorInWords) {
  struct Case {
    std::string agent, fixture, message;
  };
  const std::vector<Case> cases{
      {"opencode", "provider-error", "The model stub-model does not exist."},
      {"codex", "provider-error-raw", "Model gpt-stub is not served here"},
      {"codex", "provider-error", "The model `gpt-stub` does not exist or you do not have access to it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.fixture);
    script(c.agent, {replay(c.agent, c.fixture), "exit 1"});
    const auto list = wait_ended(start({{"agent", c.agent}, {"prompt", "hi"}}));
    std::vector<Json> errors;
    for (const auto& e : list)
      if (e["event"]["type"] == "error") errors.push_back(e["event"]);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], c.message);
  }
}

}  // namespace
}  // namespace vorn::testing
