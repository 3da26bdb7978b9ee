// Whole turns of each agent through "session_start", with fake agents.
#include <sys/wait.h>

#include <future>

#include "platform/process_tree.hpp"
#include "session/agent_texts.hpp"
#include "session/claude_history.hpp"
#include "session/session_runner.hpp"
#include "session_fixture.hpp"
#include "support/escaping_processes.hpp"
#include "support/tree_cgroups.hpp"

namespace vorn::testing {
namespace {

// Builds a JSON object from the pairs; a repeated key keeps its last value. Tests compare whole
// events against it with EXPECT_EQ, so any extra field in a real event makes them unequal.
Json ev(std::initializer_list<std::pair<const std::string, Json>> fields) {
  Json j = Json::object();
  for (const auto& [k, v] : fields) j[k] = v;
  return j;
}

// Every envelope of a session is numbered from `first` without gaps and carries format 1.
void expect_numbered(const std::vector<Json>& list, const std::string& id, std::uint64_t first = 1) {
  // With first = 1 and six envelopes, seq must run 1 through 6. After a resumed turn, tests still
  // pass first = 1, because the numbering goes on across turns.
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["v"], 1);
    EXPECT_EQ(list[i]["session_id"], id);
    EXPECT_EQ(list[i]["seq"], first + i) << list[i].dump();
    EXPECT_TRUE(list[i]["ts"].is_number_unsigned());
  }
}

std::vector<std::string> sources(const std::vector<Json>& list) {
  std::vector<std::string> out;
  // Converting e["source"] to std::string throws if an envelope has no string source.
  for (const auto& e : list) out.push_back(e["source"]);
  return out;
}

class SessionTurnTest : public SessionTest {
 protected:
  // A Codex turn whose step runs `spawn_command`, which starts three processes
  // that leave the agent's tree and writes their ids to `pids_file`: the
  // stop ends them all.
  void expect_stop_ends_escaped(const std::string& spawn_command, const fs::path& pids_file) {
    ASSERT_TRUE(become_child_subreaper());
    // The script reports a thread id, runs the spawn command, then hangs, so the turn is still
    // running when it is stopped.
    script("codex", {R"(out {"type":"thread.started","thread_id":"th-1"})", "spawn " + spawn_command, "hang"});
    const std::string id = start({{"agent", "codex"}, {"prompt", "Run forever"}});
    const auto escaped = wait_escaped_pids(pids_file);
    ASSERT_EQ(escaped.size(), 3u);

    // session_stop answers true when it stopped a running turn. StopEndsTheAgentAndItsGrandchild
    // shows a second stop answering false.
    EXPECT_EQ(call("session_stop", {{"sessionId", id}}), Json(true));
    EXPECT_EQ(wait_ended(id).back()["event"]["stopped"], true);
    // Every one of the three pids that left the agent's tree must be gone after the stop.
    for (pid_t pid : escaped) EXPECT_TRUE(vanishes(pid)) << pid;
  }
};

TEST_F(SessionTurnTest, CodexTurnStreamsItsEventsAndTheNextTurnResumes) {
  script("codex", {R"(out {"type":"thread.started","thread_id":"th-7"})",
                   R"(out {"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Done."}})",
                   R"(out {"type":"turn.completed","usage":{"input_tokens":5,"output_tokens":2}})"});
  // The surrounding spaces and newline are trimmed in the "user.message" event below ("Fix the
  // title").
  const std::string id = start({{"agent", "codex"}, {"prompt", "  Fix the title \n"}});
  const auto list = wait_ended(id);
  expect_numbered(list, id);
  // This is the exact, complete event list. Because ev() equality is whole-object, none of these
  // events may carry any other field.
  EXPECT_EQ(events_of(list),
            (std::vector<Json>{ev({{"type", "user.message"}, {"text", "Fix the title"}}),
                               ev({{"type", "session.started"}, {"agent", "codex"}, {"native_session_id", "th-7"}}),
                               ev({{"type", "message"}, {"message_id", "item_1"}, {"text", "Done."}}),
                               ev({{"type", "usage"}, {"input_tokens", 5}, {"output_tokens", 2}}),
                               ev({{"type", "turn.completed"}, {"is_error", false}}),
                               ev({{"type", "session.ended"}, {"exit_code", 0}, {"stopped", false}})}));
  // Only the first and last envelopes come from the program itself; the four in between are
  // translated from the agent's output.
  EXPECT_EQ(sources(list), (std::vector<std::string>{"vorn", "codex", "codex", "codex", "codex", "vorn"}));

  const Json rec = record("codex");
  // The prompt is not in argv: the trailing "-" goes with the prompt arriving on stdin.
  EXPECT_EQ(rec["argv"], Json::parse(R"(["exec","--json","--skip-git-repo-check","--sandbox","workspace-write",
      "-c","approval_policy=\"never\"","-c","sandbox_workspace_write.network_access=true","-"])"));
  // The first turn's stdin wraps starter_system_prompt in <instructions> tags, then a blank line,
  // then the trimmed prompt.
  EXPECT_EQ(rec["stdin"], "<instructions>\n" + std::string(starter_system_prompt) +
                              "\n</instructions>\n\nFix the title");
  EXPECT_EQ(rec["cwd"], work.string());
  EXPECT_EQ(rec["env"]["PWD"], work.string());
  // The agent's PATH equals agent_search_path(), which was built after agent_bin() put the fake
  // folder first.
  EXPECT_EQ(rec["env"]["PATH"], agent_search_path());
  // Both variables set in agent_bin() are kept from the agent.
  EXPECT_FALSE(rec["env"].contains("CLAUDECODE"));
  EXPECT_FALSE(rec["env"].contains("VORN_UPDATER_PRIVATE_KEY"));

  // The session is idle again; its next turn resumes the agent's own session
  // without the instructions, and the numbering goes on.
  script("codex", {R"(out {"type":"turn.completed"})"});
  // Passing the existing session_id answers with that same id instead of a new one.
  EXPECT_EQ(start({{"agent", "codex"}, {"prompt", "And the footer"}, {"session_id", id}}), id);
  const auto both = wait_ended(id, 2);
  expect_numbered(both, id);
  ASSERT_GT(both.size(), list.size());
  // The second turn's envelopes follow straight on from the first's, so its first envelope sits at
  // index list.size().
  EXPECT_EQ(both[list.size()]["event"], ev({{"type", "user.message"}, {"text", "And the footer"}}));
  const Json again = record("codex");
  // A resumed turn sends the bare prompt, without the instructions block.
  EXPECT_EQ(again["stdin"], "And the footer");
  const auto& argv = again["argv"];
  ASSERT_GE(argv.size(), 3u);
  // The last three argv entries are "resume", the thread id the first turn reported, and "-" for
  // stdin.
  EXPECT_EQ(argv[argv.size() - 3], "resume");
  EXPECT_EQ(argv[argv.size() - 2], "th-7");
  EXPECT_EQ(argv.back(), "-");
}

TEST_F(SessionTurnTest, ClaudePlanTurnProposesItsLastMessageAndRecordsTheNativeId) {
  script("claude",
         {R"(out {"type":"system","subtype":"init","session_id":"5f0c9a2e-1111-4222-8333-944455556666","model":"sonnet"})",
          R"(out {"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"1. Change the title"}]}})",
          R"(out {"type":"result","subtype":"success","is_error":false,"result":"ok","usage":{"input_tokens":3,"output_tokens":4}})",
          "err some progress on stderr"});
  // mode "plan" is what brings the "plan.proposed" event and the "--permission-mode plan" argument
  // checked below.
  const std::string id = start({{"agent", "claude"}, {"prompt", "Plan the title"}, {"mode", "plan"}});
  const auto list = wait_ended(id);
  expect_numbered(list, id);
  std::vector<std::string> types;
  for (const auto& e : events_of(list)) types.push_back(e["type"]);
  // The script's stderr line adds no event here: the list holds exactly these seven types, with
  // "plan.proposed" between "usage" and "turn.completed".
  EXPECT_EQ(types, (std::vector<std::string>{"user.message", "session.started", "message", "usage", "plan.proposed",
                                             "turn.completed", "session.ended"}));
  // Index 4 is "plan.proposed" (0 user.message, 1 session.started, 2 message, 3 usage). Its text
  // is the last assistant message, not the result's "ok".
  EXPECT_EQ(list[4]["event"]["text"], "1. Change the title");
  EXPECT_EQ(list[4]["source"], "claude");
  // The registry keeps the session_id from the agent's init line as the session's native id.
  EXPECT_EQ(st->sessions->find(id)->native_session_id, "5f0c9a2e-1111-4222-8333-944455556666");

  const Json rec = record("claude");
  // In plan mode the prompt is followed by a blank line and plan_answer_rule in parentheses.
  // Unlike the first codex turn, no instructions block is sent on stdin.
  EXPECT_EQ(rec["stdin"], "Plan the title\n\n(" + std::string(plan_answer_rule) + ")");
  std::vector<std::string> argv = rec["argv"];
  auto mode = std::find(argv.begin(), argv.end(), "--permission-mode");
  ASSERT_NE(mode, argv.end());
  // The value that follows "--permission-mode" is "plan".
  EXPECT_EQ(*(mode + 1), "plan");
}

TEST_F(SessionTurnTest, OpenCodeTurnGetsItsConfigurationAndItsInstructionsFileGoesWithTheTurn) {
  script("opencode",
         {R"(out {"type":"step_start","sessionID":"ses_1","part":{"type":"step-start"}})",
          R"(out {"type":"text","sessionID":"ses_1","part":{"id":"prt_1","messageID":"msg_1","type":"text","text":"Hi"}})",
          R"(out {"type":"step_finish","sessionID":"ses_1","part":{"reason":"stop","tokens":{"input":1,"output":1},"cost":0}})"});
  // The allow rule "Bash(npm test)" appears below as a bash permission in the agent's
  // configuration.
  const std::string id = start({{"agent", "opencode"}, {"prompt", "Say hi"}, {"allow", {"Bash(npm test)"}}});
  const auto list = wait_ended(id);
  expect_numbered(list, id);
  EXPECT_EQ(list.front()["event"], ev({{"type", "user.message"}, {"text", "Say hi"}}));
  EXPECT_EQ(list.back()["event"], ev({{"type", "session.ended"}, {"exit_code", 0}, {"stopped", false}}));
  EXPECT_EQ(count_type(list, "session.started"), 1u);
  EXPECT_EQ(count_type(list, "message"), 1u);
  EXPECT_EQ(count_type(list, "turn.completed"), 1u);

  const Json rec = record("opencode");
  EXPECT_EQ(rec["stdin"], "Say hi");
  // The prompt goes on stdin, not argv. "--agent build" follows from the default mode "build" that
  // start() fills in.
  EXPECT_EQ(rec["argv"], Json::parse(R"(["run","--format","json","--thinking","--agent","build"])"));
  EXPECT_EQ(rec["env"]["OPENCODE_DISABLE_PROJECT_CONFIG"], "1");
  EXPECT_EQ(rec["env"]["OPENCODE_DISABLE_AUTOUPDATE"], "1");
  // The configuration reaches the agent as a JSON string in its environment. The rule "Bash(npm
  // test)" becomes permission.bash["npm test"] = "allow".
  const Json config = Json::parse(rec["env"]["OPENCODE_CONFIG_CONTENT"].get<std::string>());
  EXPECT_EQ(config["permission"]["bash"]["npm test"], "allow");
  ASSERT_TRUE(config.contains("instructions"));
  const fs::path instructions = config["instructions"][0].get<std::string>();
  // The instructions file lives under the cache folder. It is checked only after wait_ended, so it
  // has been removed by the time the turn's end is emitted.
  EXPECT_EQ(instructions.parent_path(), st->cache_dir / "instructions");
  EXPECT_FALSE(fs::exists(instructions)) << "the turn's instructions file outlived the turn";
}

TEST_F(SessionTurnTest, AnOpenCodeBuildTurnWithoutAShellSaysSoAtItsStart) {
  script("opencode", {});
  // With the empty script, the fake agent prints nothing, yet the turn still ends.
  const auto bare = wait_ended(start({{"agent", "opencode"}, {"prompt", "Run the tests"}}));
  ASSERT_GE(bare.size(), 2u);
  // The notice comes straight after the "user.message" at index 0, and the program itself is its
  // source.
  EXPECT_EQ(bare[1]["source"], "vorn");
  EXPECT_EQ(bare[1]["event"],
            ev({{"type", "notice"},
                {"text", "OpenCode can't run commands in this turn: without allow-all it has no shell at all. To let "
                         "it run commands, allow all for this session, or allow the commands it needs, such as "
                         "Bash(npm test)."}}));
  // With allow_all, the same prompt in build mode gives no notice.
  const auto allowed = wait_ended(start({{"agent", "opencode"}, {"prompt", "Run the tests"}, {"allow_all", true}}));
  EXPECT_EQ(count_type(allowed, "notice"), 0u);
}

// Codex leaves an empty ".codex" behind when it runs a command; only its settings file is settings.
TEST_F(SessionTurnTest, OnlyACodexSettingsFileGivesTheOwnSettingsNotice) {
  script("codex", {R"(out {"type":"turn.completed"})"});
  // A bare ".codex" folder must not count as settings, so the first turn has no notice.
  fs::create_directory(work / ".codex");
  const std::string id = start({{"agent", "codex"}, {"prompt", "one"}});
  EXPECT_EQ(count_type(wait_ended(id), "notice"), 0u);

  // Once ".codex/config.toml" exists, the session's next turn gives exactly one notice across both
  // turns, and its text names that file.
  write_text(work / ".codex" / "config.toml", "model = \"x\"\n");
  start({{"agent", "codex"}, {"prompt", "two"}, {"session_id", id}});
  const auto list = wait_ended(id, 2);
  ASSERT_EQ(count_type(list, "notice"), 1u);
  const auto notice = std::find_if(list.begin(), list.end(), [](const Json& e) { return e["event"]["type"] == "notice"; });
  EXPECT_NE((*notice)["event"]["text"].get<std::string>().find("(.codex/config.toml)"), std::string::npos);
}

TEST_F(SessionTurnTest, AStateAsFirstBuiltAlreadyRunsTurns) {
  // The fresh state has only a folder: no settings path, cache folder, session registry, terminal
  // registry, key store or home.
  auto fresh = std::make_shared<AppState>();
  fresh->settings.value.folders.push_back(Folder{kFolderId, work.string(), "work"});
  dispatcher->set_state(fresh);
  script("codex", {});
  const std::string id = start({{"agent", "codex"}, {"prompt", "one"}});
  EXPECT_EQ(wait_ended(id).back()["event"], ev({{"type", "session.ended"}, {"exit_code", 0}, {"stopped", false}}));
  // The turn has already ended, so there is nothing to stop and the answer is false.
  EXPECT_EQ(call("session_stop", {{"sessionId", id}}), Json(false));
  // With no home folder in the fresh state, listing stored sessions fails with this message.
  EXPECT_EQ(error_of_call("claude_sessions_list", {{"folderId", kFolderId}}), "couldn't find your home folder");
}

TEST_F(SessionTurnTest, StopEndsTheAgentAndItsGrandchild) {
  // "grandchild" has the fake start a child whose pid ends up in codex.grandchild (read below).
  // The message before "hang" signals that setup is done.
  script("codex", {R"(out {"type":"thread.started","thread_id":"th-1"})", "grandchild", "sleep 50",
                   R"(out {"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"ready"}})",
                   "hang"});
  const std::string id = start({{"agent", "codex"}, {"prompt", "Run forever"}});
  // Once the "message" event arrives, the record and the grandchild's pid file already exist.
  wait_for(id, "message");
  const int agent = record("codex")["pid"];
  const int grandchild = std::stoi(read_text(agent_bin() / "codex.grandchild"));
  // This turn has not answered, so a new start on the running session is refused, not queued.
  EXPECT_EQ(start_error({{"agent", "codex"}, {"prompt", "again"}, {"session_id", id}}),
            "it's still working: stop it or wait for it to finish");

  EXPECT_EQ(call("session_stop", {{"sessionId", id}}), Json(true));
  const auto list = wait_ended(id);
  // A stopped, unanswered turn ends with exit_code 1 and stopped true. The end is reported by the
  // program, with no "error" event.
  EXPECT_EQ(list.back()["event"], ev({{"type", "session.ended"}, {"exit_code", 1}, {"stopped", true}}));
  EXPECT_EQ(list.back()["source"], "vorn");
  EXPECT_EQ(count_type(list, "error"), 0u);
  // The agent is gone as soon as the end is reported. The grandchild gets up to 5 s, polled every
  // 5 ms.
  EXPECT_TRUE(process_gone(agent));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!process_gone(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(process_gone(grandchild));
  // Once the turn has ended, a second stop finds nothing to stop.
  EXPECT_EQ(call("session_stop", {{"sessionId", id}}), Json(false));
}

// A turn that has answered is over for the person, though its agent may still
// be ending: the next start waits for that end instead of being refused, or
// for Codex takes over at once.
class AnsweredTurnTest : public SessionTurnTest {
 protected:
  // Scripts of this fixture wait on this path with "waitfor"; writing the file lets the waiting
  // agent go on and finish.
  fs::path release = root / "release";

  // An agent that has answered runs on until the test lets it go.
  void SetUp() override {
    SessionTurnTest::SetUp();
    // The hour-long grace is far past every 20 s wait here, so within a test only the release file
    // or a stop ends an answered agent.
    st->agent_linger_grace = std::chrono::hours(1);
  }

  // Starts the session's next turn on a thread of its own; its answer comes later.
  std::future<CommandResult> start_later(Json args) {
    // Unlike start(), this always sets folder_id. args is captured by value, since the call runs
    // on another thread.
    args["folder_id"] = kFolderId;
    if (!args.contains("mode")) args["mode"] = "build";
    // A future from std::async with launch::async blocks in its destructor until the call returns,
    // so a test that leaves early still waits for the start.
    return std::async(std::launch::async, [this, args] { return call("session_start", {{"args", args}}); });
  }

  // The start's answer; one that has not come within 20 s lets the lingering agent go, so the test ends.
  CommandResult answer_of(std::future<CommandResult>& next) {
    // If no answer comes within 20 s, writing the release file lets the lingering agent end, so
    // next.get() below can return instead of blocking forever.
    if (next.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the start did not answer while the last agent was ending";
      write_text(release, "");
    }
    return next.get();
  }

  bool start_waits(const std::string& id) const {
    auto entry = st->sessions->find(id);
    // The registry's find gives nothing for an unknown id. waiting_start holds a value while a
    // start is queued behind an agent that is still ending.
    return entry && entry->waiting_start.has_value();
  }

  void wait_until_answered(const std::string& id) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!st->sessions->find(id)->answered && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(st->sessions->find(id)->answered);
  }

  // Until no agent of the session's past turns is still ending.
  void wait_until_none_ending(const std::string& id) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!st->sessions->find(id)->ending.empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(st->sessions->find(id)->ending.empty());
  }

  // Keeps only "user.message" and "session.ended", in order, so the result shows where each turn
  // began and ended.
  static std::vector<std::string> turn_marks(const std::vector<Json>& list) {
    std::vector<std::string> marks;
    for (const auto& e : list)
      if (e["event"]["type"] == "user.message" || e["event"]["type"] == "session.ended") marks.push_back(e["event"]["type"]);
    return marks;
  }
};

TEST_F(AnsweredTurnTest, AFollowUpOrAnApprovalSentWhileClaudeOrOpenCodeIsEndingStartsOnceItHasEnded) {
  struct Case {
    std::string name;
    std::string agent;
    std::vector<std::string> answer;  // the first turn up to its answer
    std::string first_mode, next_mode;
    bool seen;  // the answer reaches the person as "turn.completed" before the agent ends
    std::string build_arg;  // in the next turn's arguments: it runs in build mode
  };
  const std::string claude_answer =
      R"(out {"type":"system","subtype":"init","session_id":"5f0c9a2e-1111-4222-8333-944455556666","model":"sonnet"}
out {"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"1. Do it"}]}}
out {"type":"result","subtype":"success","is_error":false,"result":"1. Do it"})";
  // The claude cases answer with a result line and show "turn.completed". The opencode case
  // answers only through its closing stderr error, so it is not seen and the test waits on the
  // session's answered flag. Moving from plan to build mode shows up as "acceptEdits" in claude's
  // argv.
  const std::vector<Case> cases{
      {"a follow-up after the answer", "claude", {claude_answer}, "build", "build", true, "acceptEdits"},
      {"the approval of a plan", "claude", {claude_answer}, "plan", "build", true, "acceptEdits"},
      {"a follow-up after the closing error", "opencode",
       {R"(out {"type":"step_start","sessionID":"ses_1","part":{"type":"step-start"}})",
        "err Error: the model went away"},
       "build", "build", false, "build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A release file left by the previous case would free this case's agent at once.
    fs::remove(release);
    auto lines = c.answer;
    // After its answer the agent waits for the release file, so it is still ending when the
    // follow-up arrives.
    lines.push_back("waitfor " + release.string());
    script(c.agent, lines);
    const std::string id = start({{"agent", c.agent}, {"prompt", "one"}, {"mode", c.first_mode}});
    if (c.seen) wait_for(id, "turn.completed");
    else wait_until_answered(id);  // read from its standard error

    auto next = start_later({{"agent", c.agent}, {"prompt", "two"}, {"session_id", id}, {"mode", c.next_mode}});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!start_waits(id) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(start_waits(id));
    // While the follow-up waits, its "user.message" has not been emitted yet.
    EXPECT_EQ(count_type(envelopes(id), "user.message"), 1u);
    // Releasing the first agent lets it end, after which the queued start goes ahead and answers
    // with the session id.
    write_text(release, "");
    const auto answer = answer_of(next);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, Json(id));

    // The first turn's end comes before the next turn's first event, which runs as asked.
    EXPECT_EQ(turn_marks(wait_ended(id, 2)),
              (std::vector<std::string>{"user.message", "session.ended", "user.message", "session.ended"}));
    const Json rec = record(c.agent);
    EXPECT_EQ(rec["stdin"], "two");
    // record() now holds the second agent's run, and its argv shows the mode the follow-up asked
    // for.
    EXPECT_NE(rec["argv"].dump().find(c.build_arg), std::string::npos) << rec["argv"];
  }
}

// Codex only writes its own records once it has given its final answer, and
// the next turn of its thread may run meanwhile: a start takes over at once.
TEST_F(AnsweredTurnTest, ACodexFollowUpStartsAtOnceWhileTheAnsweredAgentIsStillEnding) {
  struct Case {
    std::string name;
    std::string answer;
    int exit_code;  // of the first turn
    std::optional<std::string> error;  // the first turn reports
  };
  const std::vector<Case> cases{
      {"after the answer", R"(out {"type":"turn.completed"})", 0, std::nullopt},
      {"after a failed turn", R"(out {"type":"turn.failed","error":{"message":"quota used up"}})", 1, "quota used up"},
      {"after the closing error", "err Error: the model went away", 1, "Error: the model went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(release);
    // What the agent says once released is no longer heard.
    script("codex", {R"(out {"type":"thread.started","thread_id":"th-1"})",
                     R"(out {"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"Done."}})", c.answer,
                     "waitfor " + release.string(),
                     R"(out {"type":"item.completed","item":{"id":"i9","type":"agent_message","text":"Late."}})",
                     "err Error: late", "exit 1"});
    const std::string id = start({{"agent", "codex"}, {"prompt", "one"}});
    wait_until_answered(id);
    // Kept so the test can show this process is still alive after the follow-up started, and gone
    // after the release.
    const int first = record("codex")["pid"];

    // Swapping the script is fine while the first agent still runs, because the rename leaves that
    // agent the file it already opened.
    script("codex", {R"(out {"type":"turn.completed"})"});
    auto next = start_later({{"agent", "codex"}, {"prompt", "two"}, {"session_id", id}});
    const auto answer = answer_of(next);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, Json(id));
    // The first agent is still alive, so the follow-up did not wait for it to end.
    EXPECT_FALSE(process_gone(first)) << "the follow-up waited for the first agent to end";

    // One end of the first turn, before the next turn's first event; the next turn resumes the thread.
    const auto list = wait_ended(id, 2);
    EXPECT_EQ(turn_marks(list), (std::vector<std::string>{"user.message", "session.ended", "user.message", "session.ended"}));
    // Only the first turn's "session.ended" is looked at. Its exit_code is 0 after a completed
    // turn and 1 after a failed turn or a closing error.
    const auto first_end = std::find_if(list.begin(), list.end(), [](const Json& e) { return e["event"]["type"] == "session.ended"; });
    EXPECT_EQ((*first_end)["event"], ev({{"type", "session.ended"}, {"exit_code", c.exit_code}, {"stopped", false}}));
    std::vector<std::string> errors;
    // Only errors before the first end are collected, and they must be exactly the case's error.
    // In the first case they must be none.
    for (auto e = list.begin(); e != first_end; ++e)
      if ((*e)["event"]["type"] == "error") errors.push_back((*e)["event"]["message"]);
    EXPECT_EQ(errors, c.error ? std::vector<std::string>{*c.error} : std::vector<std::string>{});
    const Json rec = record("codex");
    EXPECT_EQ(rec["stdin"], "two");
    const auto& argv = rec["argv"];
    ASSERT_GE(argv.size(), 3u);
    // The second-last argv entry is the thread id "th-1", so the follow-up resumed the first
    // turn's thread.
    EXPECT_EQ(argv[argv.size() - 2], "th-1");

    // Released, the first agent ends by itself, unheard.
    write_text(release, "");
    EXPECT_TRUE(vanishes(first));
    wait_until_none_ending(id);
    const auto after = envelopes(id);
    // After the release, the late output and the exit 1 added no envelopes. The last envelope is
    // still the second turn's end, with exit_code 0.
    EXPECT_EQ(after.size(), list.size());
    EXPECT_EQ(after.back()["event"], ev({{"type", "session.ended"}, {"exit_code", 0}, {"stopped", false}}));
  }
}

TEST_F(AnsweredTurnTest, StoppingTheTurnThatTookOverEndsTheAgentStillEndingToo) {
  // The same scenario runs twice: ended by session_stop, and ended by stop_all_sessions as when
  // the program quits.
  for (const bool quitting : {false, true}) {
    SCOPED_TRACE(quitting ? "the program quits" : "Stop");
    // The release file is never written here, so the first agent lingers after "turn.completed"
    // until something ends it.
    script("codex", {R"(out {"type":"thread.started","thread_id":"th-1"})", R"(out {"type":"turn.completed"})",
                     "waitfor " + release.string()});
    const std::string id = start({{"agent", "codex"}, {"prompt", "one"}});
    wait_for(id, "turn.completed");
    const int first = record("codex")["pid"];
    // The second agent reports a step that has started, then hangs, so the second turn is running
    // when it is stopped.
    script("codex", {R"(out {"type":"item.started","item":{"id":"c1","type":"command_execution","command":"sleep 60","status":"in_progress"}})",
                     "hang"});
    auto next = start_later({{"agent", "codex"}, {"prompt", "two"}, {"session_id", id}});
    ASSERT_TRUE(answer_of(next).has_value());
    // Waiting for "step.started" makes sure the record now belongs to the second agent.
    wait_for(id, "step.started");
    const int second = record("codex")["pid"];
    ASSERT_NE(first, second);

    if (quitting) stop_all_sessions(*st->sessions);
    else EXPECT_EQ(call("session_stop", {{"sessionId", id}}), Json(true));
    // The second turn ends stopped, with exit_code 1. Stopping it also ends the first agent, which
    // was still lingering.
    EXPECT_EQ(wait_ended(id, 2).back()["event"], ev({{"type", "session.ended"}, {"exit_code", 1}, {"stopped", true}}));
    EXPECT_TRUE(vanishes(first));
    EXPECT_TRUE(vanishes(second));
    wait_until_none_ending(id);
    // Exactly two ends: ending the lingering first agent adds no third "session.ended".
    EXPECT_EQ(count_type(envelopes(id), "session.ended"), 2u);
  }
}

TEST_F(AnsweredTurnTest, StopCancelsAStartThatWaitsAndEndsTheAgent) {
  // Codex reports the error that ends its turn and then never ends by itself.
  script("codex", {R"(out {"type":"thread.started","thread_id":"th-1"})", R"(out {"type":"error","message":"boom"})",
                   "waitfor " + release.string()});
  const std::string id = start({{"agent", "codex"}, {"prompt", "one"}});
  wait_for(id, "error");
  auto next = start_later({{"agent", "codex"}, {"prompt", "two"}, {"session_id", id}});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The loop also stops once the start has answered, so a start that was never queued fails the
  // ASSERT at once instead of polling for 20 s.
  while (!start_waits(id) && next.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(start_waits(id));
  const int agent = record("codex")["pid"];

  EXPECT_EQ(call("session_stop", {{"sessionId", id}}), Json(true));
  // The queued start is answered with an error.
  const auto answer = next.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), "Stopped before it started.");
  const auto list = wait_ended(id);
  // The first turn's end is reported as stopped, since its agent was still running.
  EXPECT_EQ(list.back()["event"]["stopped"], true);
  EXPECT_TRUE(process_gone(agent));
  // The cancelled start never emitted its "user.message".
  EXPECT_EQ(count_type(envelopes(id), "user.message"), 1u);
  EXPECT_TRUE(record("codex")["stdin"].get<std::string>().ends_with("one"));  // no second agent ran

  // The session takes its next turn as ever.
  write_text(release, "");
  EXPECT_EQ(start({{"agent", "codex"}, {"prompt", "three"}, {"session_id", id}}), id);
  wait_ended(id, 2);
  EXPECT_EQ(record("codex")["stdin"], "three");
}

// A turn that has answered is over for the person though its agent is still
// ending: stopping the follow-up that waits for that agent, or quitting, ends
// the agent and leaves the turn as it ended. Quitting does not ask about it.
TEST_F(AnsweredTurnTest, EndingTheAgentOfAnAnsweredTurnLeavesTheTurnAsItEnded) {
  const std::string conversation = "5f0c9a2e-1111-4222-8333-944455556666";
  const std::string init =
      R"(out {"type":"system","subtype":"init","session_id":")" + conversation + R"(","model":"sonnet"})";
  struct Case {
    std::string name;
    std::string agent;
    std::vector<std::string> answer;
    bool quit;  // else Stop on the follow-up that waits
    Json end;
    std::vector<std::string> errors;  // what the first turn reported going wrong
  };
  const std::vector<Case> cases{
      {"Stop on a follow-up after Claude Code answered", "claude",
       {init, R"(out {"type":"result","subtype":"success","is_error":false,"result":"Done."})"}, false,
       ev({{"type", "session.ended"}, {"exit_code", 0}, {"stopped", false}}), {}},
      {"quitting after Claude Code answered", "claude",
       {init, R"(out {"type":"result","subtype":"success","is_error":false,"result":"Done."})"}, true,
       ev({{"type", "session.ended"}, {"exit_code", 0}, {"stopped", false}}), {}},
      {"quitting after a failed Claude Code turn", "claude",
       {init, R"(out {"type":"result","subtype":"error_during_execution","is_error":true,"result":"overloaded"})"}, true,
       ev({{"type", "session.ended"}, {"exit_code", 1}, {"stopped", false}}), {}},
      {"Stop on a follow-up after OpenCode's closing error", "opencode",
       {R"(out {"type":"step_start","sessionID":"ses_1","part":{"type":"step-start"}})", "err Error: the model went away"},
       false, ev({{"type", "session.ended"}, {"exit_code", 1}, {"stopped", false}}), {"Error: the model went away"}},
  };
  const fs::path go = root / "go";
  // A file under this name would mean the answered turn was kept as a stopped one; each case
  // checks that none exists.
  const fs::path kept = st->cache_dir / "claude-stopped-turns" / (conversation + ".json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(release);
    fs::remove(go);
    // Removing the record lets the wait below tell this case's agent apart from the previous
    // case's.
    fs::remove(agent_bin() / (c.agent + ".record.json"));
    // The agent first waits for `go`, so it is running and has not answered while
    // unanswered_turn_folders is checked. After answering it waits on `release`, which this test
    // never writes, so it lingers.
    std::vector<std::string> lines{"waitfor " + go.string()};
    lines.insert(lines.end(), c.answer.begin(), c.answer.end());
    lines.push_back("waitfor " + release.string());
    script(c.agent, lines);
    const std::string id = start({{"agent", c.agent}, {"prompt", "one"}});
    // Running and not yet answered, it is asked about on quitting; answered, it is not.
    EXPECT_EQ(st->sessions->unanswered_turn_folders(), std::vector<std::string>{work.string()});
    write_text(go, "");
    wait_until_answered(id);
    EXPECT_EQ(st->sessions->unanswered_turn_folders(), std::vector<std::string>{});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The record may not be written until after the turn is marked answered, so it is polled for
    // up to 20 s.
    while (!fs::exists(agent_bin() / (c.agent + ".record.json")) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    const int agent = record(c.agent)["pid"];

    if (c.quit) {
      stop_all_sessions(*st->sessions);
    } else {
      auto next = start_later({{"agent", c.agent}, {"prompt", "two"}, {"session_id", id}});
      const auto waits_until = std::chrono::steady_clock::now() + 20s;
      while (!start_waits(id) && next.wait_for(0s) != std::future_status::ready &&
             std::chrono::steady_clock::now() < waits_until)
        std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(start_waits(id));
      EXPECT_EQ(call("session_stop", {{"sessionId", id}}), Json(true));
      const auto answer = next.get();
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message(), "Stopped before it started.");
    }
    const auto list = wait_ended(id);
    // Whether ended by a quit or by Stop, the turn keeps the end it had as answered: stopped
    // false, with exit_code 0, or 1 after a failed turn or a closing error.
    EXPECT_EQ(list.back()["event"], c.end);
    std::vector<std::string> errors;
    for (const auto& e : list)
      if (e["event"]["type"] == "error") errors.push_back(e["event"]["message"]);
    // Only the opencode case reports an error, and that error is its own closing stderr line,
    // nothing added by the stop.
    EXPECT_EQ(errors, c.errors);
    EXPECT_TRUE(vanishes(agent));
    EXPECT_FALSE(fs::exists(kept)) << "an answered turn was kept as stopped";
    EXPECT_EQ(count_type(envelopes(id), "user.message"), 1u);
  }
}

// An answered turn's agent lingers to finish writing what it keeps (the
// conversation the next turn resumes): a quit or a Stop asks it to end before
// it is killed, and one that ends when asked is not killed.
TEST_F(AnsweredTurnTest, AQuitOrAStopAsksTheLingeringAgentToEndBeforeTheKill) {
  struct Case {
    std::string name;
    bool quit;         // else Stop
    bool ends_asked;   // the agent ends when asked; else only the kill ends it
  };
  const std::vector<Case> cases{
      {"quitting, an agent that ends when asked", true, true},
      {"quitting, an agent that only a kill ends", true, false},
      {"Stop, an agent that only a kill ends", false, false},
  };
  const fs::path signals = root / "signals";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(signals);
    fs::remove(agent_bin() / "claude.record.json");
    // "ontermexit" and "onterm" both have the fake note a received termination request in
    // `signals`. Only "ontermexit" then also exits. The quit with an agent that ends when asked is
    // one case; Stop is covered only with an agent that must be killed.
    script("claude", {std::string(c.ends_asked ? "ontermexit " : "onterm ") + signals.string(),
                      R"(out {"type":"system","subtype":"init","session_id":"5f0c9a2e-1111-4222-8333-944455556666","model":"sonnet"})",
                      R"(out {"type":"result","subtype":"success","is_error":false,"result":"Done."})", "hang"});
    const std::string id = start({{"agent", "claude"}, {"prompt", "one"}});
    wait_for(id, "turn.completed");
    const int agent = record("claude")["pid"];

    if (c.quit) stop_all_sessions(*st->sessions);
    else EXPECT_EQ(call("session_stop", {{"sessionId", id}}), Json(true));
    // Even when the kill ends it, the answered turn ends as it answered: exit_code 0, not stopped.
    EXPECT_EQ(wait_ended(id).back()["event"], ev({{"type", "session.ended"}, {"exit_code", 0}, {"stopped", false}}));
    EXPECT_TRUE(vanishes(agent));
    // Asked once; a kill before it would have left nothing here.
    EXPECT_EQ(read_text(signals), "term\n");
  }
}

TEST_F(SessionTurnTest, StopEndsProcessesThatEscapedTheAgentsTree) {
  const fs::path pids_file = root / "escaped";
  expect_stop_ends_escaped(escaping_processes_command(pids_file), pids_file);
}

// Where each tree has a cgroup, what an agent's command started and then
// cleared of its environment (and the tree's marker with it) ends with the
// stop too.
TEST_F(SessionTurnTest, WithCgroupsStopEndsProcessesThatClearedTheirEnvironment) {
  testing::TestTreeCgroups cgroups;
  // Skipped, with the helper's reason, where no cgroup folder is available.
  if (cgroups.folder().empty()) GTEST_SKIP() << cgroups.why_not;
  const fs::path pids_file = root / "escaped";
  expect_stop_ends_escaped(environment_clearing_escapes_command(pids_file), pids_file);
}

TEST_F(SessionTurnTest, StopStillWorksAfterTheAgentClosedItsOutput) {
  // "closeout" has the agent close its output and then keep running.
  script("claude", {"closeout", "hang"});
  const std::string id = start({{"agent", "claude"}, {"prompt", "Be quiet"}});
  // The agent has closed both streams once its record exists and a moment passed.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(agent_bin() / "claude.record.json") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  // Closing its output does not end the turn, so no "session.ended" has arrived yet.
  EXPECT_EQ(count_type(envelopes(id), "session.ended"), 0u);
  EXPECT_EQ(call("session_stop", {{"sessionId", id}}), Json(true));
  EXPECT_EQ(wait_ended(id).back()["event"]["stopped"], true);
}

TEST_F(SessionTurnTest, StopAllSessionsEndsEveryRunningTurn) {
  script("opencode", {"hang"});
  const std::string a = start({{"agent", "opencode"}, {"prompt", "one"}});
  // Two starts without a session_id make two separate sessions, both running at once.
  const std::string b = start({{"agent", "opencode"}, {"prompt", "two"}});
  ASSERT_NE(a, b);
  stop_all_sessions(*st->sessions);
  EXPECT_EQ(wait_ended(a).back()["event"]["stopped"], true);
  EXPECT_EQ(wait_ended(b).back()["event"]["stopped"], true);
}

TEST_F(SessionTurnTest, AnAgentThatCannotStartReportsItAndTheSessionStaysUsable) {
  const fs::path link = agent_bin() / "opencode";
  fs::remove(link);
  // The symlink is replaced by an executable script whose interpreter path does not exist, so
  // starting the agent fails with "No such file or directory".
  write_text(link, "#!/nonexistent/interpreter\n");
  fs::permissions(link, fs::perms::owner_all);
  const std::string id = start({{"agent", "opencode"}, {"prompt", "Try"}, {"allow_all", true}});
  // Taken right after start returns, without waiting: all three envelopes are already there by the
  // time start answers.
  const auto list = envelopes(id);
  fs::remove(link);
  // The symlink is restored at once, because agent_bin() is shared by every later test in this
  // process.
  fs::create_symlink(FAKE_AGENT, link);

  ASSERT_EQ(list.size(), 3u);
  expect_numbered(list, id);
  EXPECT_EQ(list[0]["event"], ev({{"type", "user.message"}, {"text", "Try"}}));
  EXPECT_EQ(list[1]["event"]["type"], "error");
  EXPECT_EQ(list[1]["event"]["message"], "couldn't start opencode: No such file or directory (os error 2)");
  // When the agent never ran, the end carries no exit_code field, which ev() equality checks.
  EXPECT_EQ(list[2]["event"], ev({{"type", "session.ended"}, {"stopped", false}}));
  EXPECT_EQ(sources(list), (std::vector<std::string>{"vorn", "vorn", "vorn"}));
  // No stop handle remains, so the session is not running and its next turn starts normally.
  EXPECT_FALSE(st->sessions->find(id)->stop.has_value());

  script("opencode", {});
  EXPECT_EQ(start({{"agent", "opencode"}, {"prompt", "Try again"}, {"session_id", id}}), id);
  EXPECT_EQ(wait_ended(id, 2).back()["event"], ev({{"type", "session.ended"}, {"exit_code", 0}, {"stopped", false}}));
}

TEST_F(SessionTurnTest, AnAgentThatFailsIsReportedWithItsLastErrorLines) {
  struct Case {
    std::string agent;
    std::vector<std::string> lines;
    std::optional<std::string> error;
    int code;
  };
  // codex drops the blank stderr line and joins the rest with "\n". opencode, with no stderr, gets
  // a generic message. An empty claude script exits 0 with no error. The last claude case exits 3
  // after a completed result, and still reports no error.
  const std::vector<Case> cases{
      {"codex", {"err first problem", "err   ", "err second problem", "exit 1"}, "first problem\nsecond problem", 1},
      {"opencode", {"exit 1"}, "opencode stopped unexpectedly", 1},
      {"claude", {}, std::nullopt, 0},
      // A turn that completed is no failure, whatever the exit code.
      {"claude", {R"(out {"type":"result","subtype":"success","is_error":false,"result":"ok"})", "err noise", "exit 3"},
       std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " exit " + std::to_string(c.code));
    script(c.agent, c.lines);
    const std::string id = start({{"agent", c.agent}, {"prompt", "go"}});
    const auto list = wait_ended(id);
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list.back()["event"], ev({{"type", "session.ended"}, {"exit_code", c.code}, {"stopped", false}}));
    // The error, when there is one, is the last event before "session.ended", and its source is
    // the agent.
    const auto& before_end = list[list.size() - 2];
    if (c.error) {
      EXPECT_EQ(before_end["event"], ev({{"type", "error"}, {"message", *c.error}}));
      EXPECT_EQ(before_end["source"], c.agent);
    } else {
      EXPECT_EQ(count_type(list, "error"), 0u);
    }
  }
}

TEST_F(SessionTurnTest, BadBytesCarriageReturnsAndAnUnendedLastLineStillReachTheTranslator) {
  // An invalid byte inside the first message, a CRLF line, then a last line without a line feed.
  script("codex",
         {"raw 7b2274797065223a226974656d2e636f6d706c65746564222c226974656d223a7b226964223a2261222c2274797065223a226167"
          "656e745f6d657373616765222c2274657874223a2278ff79227d7d0a",
          R"(out {"type":"item.completed","item":{"id":"b","type":"agent_message","text":"crlf"}})" "\r",
          R"(raw 7b2274797065223a227475726e2e636f6d706c65746564227d)"});
  const std::string id = start({{"agent", "codex"}, {"prompt", "go"}});
  const auto list = events_of(wait_ended(id));
  // Six events in all: the invalid byte, the CR and the missing final newline each still let their
  // line through.
  ASSERT_EQ(list.size(), 6u);
  // The invalid byte turns into U+FFFD, written in UTF-8 as EF BF BD, between "x" and "y".
  EXPECT_EQ(list[1], ev({{"type", "message"}, {"message_id", "a"}, {"text", "x\xEF\xBF\xBDy"}}));
  // The trailing "\r" is dropped from the CRLF line before translation.
  EXPECT_EQ(list[2], ev({{"type", "message"}, {"message_id", "b"}, {"text", "crlf"}}));
  // The last line, which has no line feed, still gives "turn.completed".
  EXPECT_EQ(list[4], ev({{"type", "turn.completed"}, {"is_error", false}}));
}

TEST_F(SessionTurnTest, AnOverlongLineIsLeftOutWithANoticeAndTheTurnGoesOn) {
  // The line is one byte over kAgentLineCap, the smallest length that is left out.
  script("codex", {"bigline " + std::to_string(kAgentLineCap + 1), R"(out {"type":"turn.completed"})"});
  const std::string id = start({{"agent", "codex"}, {"prompt", "go"}});
  const auto list = wait_ended(id);
  // Five envelopes: the notice takes the place of the dropped line, and the turn goes on to
  // complete.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1]["event"],
            ev({{"type", "notice"}, {"text", "An output line of codex was longer than 32 MiB and was left out."}}));
  EXPECT_EQ(list[1]["source"], "codex");
  EXPECT_EQ(list[3]["event"], ev({{"type", "turn.completed"}, {"is_error", false}}));
}

TEST_F(SessionTurnTest, StopWhileThePromptIsStillBeingWritten) {
  // An agent that never reads a prompt larger than the pipe holds.
  script("codex", {"noread", "hang"});
  // The prompt is 1 << 20 = 1,048,576 bytes, and the agent never reads it, so writing it to the
  // agent's stdin cannot finish.
  const std::string id = start({{"agent", "codex"}, {"prompt", std::string(1 << 20, 'p')}});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count_type(envelopes(id), "session.ended"), 0u);
  EXPECT_EQ(call("session_stop", {{"sessionId", id}}), Json(true));
  // Stopping while the write is blocked still ends the turn as stopped, with exit_code 1.
  EXPECT_EQ(wait_ended(id).back()["event"], ev({{"type", "session.ended"}, {"exit_code", 1}, {"stopped", true}}));
}

TEST_F(SessionTurnTest, CodexFileChangesGetTheirDiffFromGitOnlyInARepository) {
  // The reported path is absolute inside `work`; the event shows it relative to the folder.
  const std::string change =
      R"(out {"type":"item.completed","item":{"id":"fc","type":"file_change","changes":[{"path":")" + work.string() +
      R"(/notes.txt","kind":"update"}],"status":"completed"}})";
  script("codex", {change, R"(out {"type":"turn.completed"})"});
  write_text(work / "notes.txt", "one\ntwo\n");

  const std::string plain = start({{"agent", "codex"}, {"prompt", "edit"}});
  const auto before = events_of(wait_ended(plain));
  ASSERT_EQ(before[2]["type"], "step.completed");
  // Outside a repository the file entry must equal exactly this, with no "diff" field.
  EXPECT_EQ(before[2]["files"], Json::parse(R"([{"path":"notes.txt","change":"update"}])"));

  auto git = [&](const std::string& args) {
    // The -c flags give the commit an author without any global git configuration, and the output
    // is discarded. Any nonzero status fails the test.
    const std::string line = "cd '" + work.string() + "' && git -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  };
  git("init -q");
  git("add notes.txt");
  git("commit -qm base");
  write_text(work / "notes.txt", "one\nTWO\n");
  const std::string repo = start({{"agent", "codex"}, {"prompt", "edit"}});
  const auto after = events_of(wait_ended(repo));
  ASSERT_EQ(after[2]["type"], "step.completed");
  EXPECT_EQ(after[2]["files"][0]["path"], "notes.txt");
  // In the repository, the diff is taken against the committed "two", as a unified diff with a/
  // and b/ prefixes.
  EXPECT_EQ(after[2]["files"][0]["diff"], "--- a/notes.txt\n+++ b/notes.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n");
}

TEST_F(SessionTurnTest, StartRefusesInItsOrder) {
  struct Case {
    Json args;
    std::string error;
  };
  // Each case breaks more than one rule, and the error shows which check runs first. The first
  // case has an unknown folder and an empty prompt and gets the folder error. The last two have
  // empty prompts but get the key and sign-in errors, so those checks come before the prompt
  // check.
  const std::vector<Case> cases{
      {{{"folder_id", "nope"}, {"agent", "codex"}, {"prompt", ""}}, "that folder isn't in your list"},
      {{{"agent", "codex"}, {"prompt", " \n "}}, "say what you'd like done"},
      {{{"agent", "claude"}, {"prompt", "x"}, {"allow", {"Read", "Bash(rm *)"}}}, "not a valid tool rule: Bash(rm *)"},
      {{{"agent", "codex"}, {"prompt", "x"}, {"claude_session", "5f0c9a2e-1111-4222-8333-944455556666"}},
       "a Claude Code session continues with Claude Code"},
      {{{"agent", "claude"}, {"prompt", "x"}, {"claude_session", "5f0c9a2e-1111-4222-8333-944455556666"}},
       "that Claude Code session isn't in this folder any more"},
      {{{"agent", "opencode"}, {"prompt", "x"}, {"ollama", true}, {"model", "-rm"}}, "That isn't an Ollama model name"},
      {{{"agent", "opencode"}, {"prompt", "x"}, {"ollama", true}, {"model", "a/../b"}}, "That isn't an Ollama model name"},
      {{{"agent", "opencode"}, {"prompt", ""}, {"ollama", true}}, "Add your Ollama key in Settings \u2192 Code first"},
      {{{"agent", "opencode"}, {"prompt", ""}, {"vorn_model", true}}, "Sign in to Vorn to use Vorn's model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(start_error(c.args), c.error);
  }
  // Refused starts emit no events and leave no session in the registry.
  EXPECT_TRUE(sink->events().empty());
  EXPECT_TRUE(st->sessions->locked([](SessionRegistry::Map& m) { return m.empty(); }));
  // A window other than "main" cannot start a session, even with valid arguments.
  EXPECT_EQ(error_of_call("session_start", {{"args", {{"folder_id", kFolderId}, {"agent", "codex"}, {"prompt", "x"},
                                                       {"mode", "build"}}}}, "preview-1"),
            "not allowed from this window");
}

TEST_F(SessionTurnTest, AStoredClaudeSessionContinuesAndAnotherAgentStartsAfresh) {
  const std::string stored = "5f0c9a2e-1111-4222-8333-944455556666";
  // The stored conversation file sits where claude_project_dir_name maps the work folder under
  // home's .claude/projects.
  write_text(home / ".claude/projects" / claude_project_dir_name(work) / (stored + ".jsonl"), "{}\n");
  auto argv_of = [](const std::string& agent) { return record(agent)["argv"].get<std::vector<std::string>>(); };
  // Gives the argv entry that follows `flag`, or nothing when the flag is missing or comes last.
  auto resumes = [](const std::vector<std::string>& argv, const std::string& flag) -> std::optional<std::string> {
    auto it = std::find(argv.begin(), argv.end(), flag);
    if (it == argv.end() || it + 1 == argv.end()) return std::nullopt;
    return *(it + 1);
  };

  script("claude", {});
  const std::string id = start({{"agent", "claude"}, {"prompt", "continue"}, {"claude_session", stored}});
  wait_ended(id);
  EXPECT_EQ(resumes(argv_of("claude"), "--resume"), stored);

  // Another agent: no resume id; it reports its own.
  script("codex", {R"(out {"type":"thread.started","thread_id":"th-9"})"});
  start({{"agent", "codex"}, {"prompt", "switch"}, {"session_id", id}});
  wait_ended(id, 2);
  const auto switched = argv_of("codex");
  // When the agent switches to codex, no resume id is passed, so the claude conversation id never
  // reaches codex.
  EXPECT_EQ(std::count(switched.begin(), switched.end(), "resume"), 0);
  // For a session that already exists, claude_session is ignored, and codex resumes the "th-9" it
  // reported itself.
  start({{"agent", "codex"}, {"prompt", "again"}, {"session_id", id}, {"claude_session", "ignored for a known session"}});
  wait_ended(id, 3);
  EXPECT_EQ(resumes(argv_of("codex"), "resume"), "th-9");
}

// One agent's native id never reaches another agent: not through a refused
// start, nor through a turn that ended before reporting its own id.
TEST_F(SessionTurnTest, AnotherAgentNeverResumesWithThisAgentsId) {
  auto codex_resumes = [] {
    const auto argv = record("codex")["argv"].get<std::vector<std::string>>();
    return std::find(argv.begin(), argv.end(), "resume") != argv.end();
  };
  script("claude", {R"(out {"type":"system","subtype":"init","session_id":"c-1","model":"sonnet"})"});
  const std::string id = start({{"agent", "claude"}, {"prompt", "one"}});
  wait_ended(id);
  ASSERT_EQ(st->sessions->find(id)->native_session_id, "c-1");

  // The refused start must leave the session as it was: still claude, still "c-1", not running.
  EXPECT_EQ(start_error({{"agent", "codex"}, {"prompt", "two"}, {"session_id", id}, {"model", "-bad"}}),
            "that model name can't be passed to the agent: it must not begin with \"-\" or hold control characters");
  const auto kept = st->sessions->find(id);
  EXPECT_EQ(kept->agent, AgentKind::claude);
  EXPECT_EQ(kept->native_session_id, "c-1");
  EXPECT_FALSE(kept->stop.has_value());

  // This codex turn exits before reporting a thread id. The next codex turn must still start
  // afresh, not with "c-1".
  script("codex", {"exit 1"});  // ends before it reports a thread id
  start({{"agent", "codex"}, {"prompt", "three"}, {"session_id", id}});
  wait_ended(id, 2);
  EXPECT_FALSE(codex_resumes());
  script("codex", {});
  start({{"agent", "codex"}, {"prompt", "four"}, {"session_id", id}});
  wait_ended(id, 3);
  EXPECT_FALSE(codex_resumes());
}

TEST_F(SessionTurnTest, ASessionStaysInItsFolderAndAnUnknownIdStartsANewOne) {
  script("codex", {});
  // An unknown session_id does not fail: a new session starts, with an id of its own.
  const std::string id = start({{"agent", "codex"}, {"prompt", "one"}, {"session_id", "not-known"}});
  EXPECT_NE(id, "not-known");
  wait_ended(id);
  EXPECT_EQ(start_error({{"agent", "codex"}, {"prompt", "two"}, {"session_id", id}, {"folder_id", kOtherFolderId}}),
            "that session belongs to another folder");
  // The same folder spelled with a trailing separator is the same folder.
  st->settings.value.folders.push_back(Folder{"f-3", work.string() + "/", "work"});
  // A folder registered with a trailing "/" counts as the session's own folder, so the same id
  // continues.
  EXPECT_EQ(start({{"agent", "codex"}, {"prompt", "three"}, {"session_id", id}, {"folder_id", "f-3"}}), id);
  wait_ended(id, 2);
}

}  // namespace
}  // namespace vorn::testing
