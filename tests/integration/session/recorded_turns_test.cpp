// Turns of today's agents, replayed by the fake agent from recorded output
// (tests/fixtures/<agent>/today-*), through "session_start" and the runner.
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
                      {"allow", {"Bash(npm test)", "Write"}}}));
    return argv_of(agent);
  };

  const auto claude_argv = plan_turn("claude");
  EXPECT_EQ(after(claude_argv, "--permission-mode"), "plan");
  const std::string refused = after(claude_argv, "--disallowedTools").value_or("");
  for (const char* tool : {"Bash", "Edit", "MultiEdit", "Write", "NotebookEdit"})
    EXPECT_NE(refused.find(tool), std::string::npos) << tool;
  EXPECT_FALSE(after(claude_argv, "--allowedTools").value_or("").ends_with(",Bash"));

  const auto codex_argv = plan_turn("codex");
  EXPECT_EQ(after(codex_argv, "--sandbox"), "read-only");
  EXPECT_FALSE(has(codex_argv, "sandbox_workspace_write.network_access=true"));
  EXPECT_FALSE(has(codex_argv, "--dangerously-bypass-approvals-and-sandbox"));

  EXPECT_EQ(after(plan_turn("opencode"), "--agent"), "plan");
  const Json config = Json::parse(record("opencode")["env"]["OPENCODE_CONFIG_CONTENT"].get<std::string>());
  EXPECT_EQ(config["permission"]["bash"], Json({{"*", "deny"}}));
  EXPECT_EQ(config["permission"]["edit"], "deny");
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

TEST_F(RecordedTurnTest, AnAgentLingeringAfterItsTurnIsEndedAndTheSessionTakesTheNextTurn) {
  script("codex", {replay("codex", "build"), "hang"});
  const std::string id = start({{"agent", "codex"}, {"prompt", "one"}});
  const auto list = wait_ended(id);
  const int pid = record("codex")["pid"];
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(list.back()["event"]["stopped"], false);
  EXPECT_EQ(count_type(list, "error"), 0u);
  script("codex", {});
  EXPECT_EQ(start({{"agent", "codex"}, {"prompt", "two"}, {"session_id", id}}), id);
  wait_ended(id, 2);
}

TEST_F(RecordedTurnTest, ARefusedCommandStillEndsTheTurn) {
  // Denied by the configuration: the agent is told, answers, and the turn ends properly.
  script("opencode", {replay("opencode", "refused")});
  const auto denied = wait_ended(start({{"agent", "opencode"}, {"prompt", "Run the tests"}}));
  EXPECT_EQ(count_type(denied, "permission.denied"), 1u);
  EXPECT_EQ(count_type(denied, "usage"), 1u);
  EXPECT_EQ(count_type(denied, "turn.completed"), 1u);
  EXPECT_EQ(count_type(denied, "notice"), 0u);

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
