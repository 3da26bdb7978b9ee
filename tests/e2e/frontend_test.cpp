// The real front end in the real web view, driven by its test script as a
// person would use it: fake agents on the search path, a fake server on the
// loopback address, two working folders. The program is then closed and
// started again on the same home to see what it kept.
#include "frontend_fixture.hpp"
#include "support/notification_history.hpp"
#include "update/manifest.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;

// Fake agent scripts: one "out" line per agent output line; WORK stands for the working folder.
// The command's completion repeats none of its output, so what stays shown is
// what its updates (each the whole output so far) drew.
const char* kCodexTurn = R"(out {"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"}
out {"type":"turn.started"}
out {"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"bash -lc count","aggregated_output":"","status":"in_progress"}}
out {"type":"item.updated","item":{"id":"item_1","type":"command_execution","command":"bash -lc count","aggregated_output":"one\n","status":"in_progress"}}
out {"type":"item.updated","item":{"id":"item_1","type":"command_execution","command":"bash -lc count","aggregated_output":"one\ntwo\n","status":"in_progress"}}
out {"type":"item.updated","item":{"id":"item_1","type":"command_execution","command":"bash -lc count","aggregated_output":"one\ntwo\nthree\n","status":"in_progress"}}
out {"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"bash -lc count","aggregated_output":"","exit_code":0,"status":"completed"}}
file made-by-agent.txt
out {"type":"item.completed","item":{"id":"item_2","type":"file_change","changes":[{"path":"WORK/made-by-agent.txt","kind":"add"}],"status":"completed"}}
out {"type":"item.completed","item":{"id":"item_3","type":"agent_message","text":"Counted to **three**.\n\n```sh\necho one two three\n```\n\n<script>window.__pwned = 1</script><img src=x onerror=\"window.__pwned = 2\">"}}
out {"type":"turn.completed","usage":{"input_tokens":1200,"output_tokens":80}}
)";

// The codex agent's second run: the turn fails with a message and the process exits 1. failed-turn
// expects that message as the only error shown.
const char* kCodexFailure = R"(out {"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-000000000002"}
out {"type":"turn.started"}
out {"type":"turn.failed","error":{"message":"The model is overloaded right now"}}
exit 1
)";

// A short successful turn, for the codex agent's third run.
const char* kCodexShortTurn = R"(out {"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-000000000003"}
out {"type":"turn.started"}
out {"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Done."}}
out {"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":2}}
)";

const char* kClaudePlan = R"(out {"type":"system","subtype":"init","session_id":"5f0c9a2e-1111-4222-8333-944455556666","model":"claude-test","cwd":"WORK"}
out {"type":"assistant","message":{"id":"msg_1","content":[{"type":"tool_use","id":"t1","name":"TodoWrite","input":{"todos":[{"content":"Read the folder","status":"in_progress"},{"content":"Write the plan","status":"pending"}]}}]}}
out {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}}
out {"type":"assistant","message":{"id":"msg_2","content":[{"type":"tool_use","id":"t2","name":"TodoWrite","input":{"todos":[{"content":"Read the folder","status":"completed"},{"content":"Write the plan","status":"in_progress"}]}}]}}
out {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":"ok"}]}}
out {"type":"assistant","message":{"id":"msg_3","content":[{"type":"text","text":"1. Add the notes file\n2. Fill it"}]}}
out {"type":"result","subtype":"success","is_error":false,"result":"1. Add the notes file\n2. Fill it","usage":{"input_tokens":10,"output_tokens":5},"permission_denials":[{"tool_name":"ExitPlanMode","tool_use_id":"t3","tool_input":{"plan":"1. Add the notes file\n2. Fill it"}}]}
)";

// The build run reports its Edit of notes.txt as a patch only. The diff shows "-first" and
// "+second", yet the file on disk is not changed by it: after the editor check it reads
// "first\nmine\t".
const char* kClaudeBuild = R"(out {"type":"system","subtype":"init","session_id":"5f0c9a2e-1111-4222-8333-944455556666","model":"claude-test","cwd":"WORK"}
out {"type":"assistant","message":{"id":"msg_4","content":[{"type":"tool_use","id":"t4","name":"Edit","input":{"file_path":"WORK/notes.txt","old_string":"first","new_string":"second"}}]}}
out {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t4","content":"ok"}]},"tool_use_result":{"filePath":"WORK/notes.txt","structuredPatch":[{"oldStart":1,"oldLines":1,"newStart":1,"newLines":1,"lines":["-first","+second"]}]}}
out {"type":"assistant","message":{"id":"msg_5","content":[{"type":"text","text":"Done: the notes say **second** now."}]}}
out {"type":"result","subtype":"success","is_error":false,"result":"Done","usage":{"input_tokens":20,"output_tokens":8}}
)";

// Registers five scripts: three codex runs (a counted command, a failure, a short turn) and two
// claude runs (plan, then build). Each is taken by turn number as the page starts runs.
class FrontEnd : public FrontEndScenario {
 protected:
  void SetUp() override {
    FrontEndScenario::SetUp();
    agent_turn("codex", 1, kCodexTurn);
    agent_turn("codex", 2, kCodexFailure);
    agent_turn("codex", 3, kCodexShortTurn);
    agent_turn("claude", 1, kClaudePlan);
    agent_turn("claude", 2, kClaudeBuild);
  }
};

// One program run goes through a day of work stage by stage, each stage a page report, while real
// keys and the window's hiding are sent from here. The program then exits, and a second run on the
// same home reports what it restored.
TEST_F(FrontEnd, ADayOfWorkInTheRealWindowAndWhatARestartKeeps) {
  Display x;
  testing::NotificationHistory notifications;
  // Notifications from before this test are left out: only those newer than this mark are counted.
  const std::int64_t before_start = notifications.newest();
  {
    // The manifest names version 0.2.35 with one package for this platform. The update check later
    // wants that version and its notes shown, and the package never fetched.
    server.on("GET", "/desktop/latest.json",
              {test::FakeVornServer::reply(
                  200, {{"version", "0.2.35"},
                        {"notes", "Plans show their steps."},
                        {"platforms",
                         {{update_platform_key(),
                           {{"url", server.base_url() + "/package.tar.gz"}, {"signature", "unused"}, {"size", 1}}}}}})});
    // Any key will do: this copy never gets as far as checking a package.
    Program program(home, {},
                    {"VORN_E2E_UPDATER_ENDPOINT=" + server.base_url() + "/desktop/latest.json",
                     "VORN_E2E_UPDATER_PUBKEY=RWQr/TxewRmXa/vA+wxqOjVUhAllp756fJMhPWsAVDZv8IOMc6LzJGrK"});
    auto window = x.wait_window(program.pid());
    ASSERT_TRUE(window) << window.error() << "\n" << program.output();

    Json home_screen = check(program, "home");
    EXPECT_EQ(home_screen["shown"], "Home");
    EXPECT_NE(home_screen.value("account", "").find("Not signed in"), std::string::npos) << home_screen;
    EXPECT_NE(home_screen.value("account", "").find(server.base_url()), std::string::npos) << home_screen;
    EXPECT_EQ(home_screen["agent"], "claude") << "the default agent is not installed; the first installed one is offered";
    EXPECT_EQ(home_screen["developerViews"], 0);

    Json turn = check(program, "turn");
    EXPECT_EQ(turn["shown"], "Conversation");
    EXPECT_EQ(texts(turn["bubbles"]), std::vector<std::string>{"Count to three"});
    // The completion's output is empty, so the step shows what the last update drew: "$ bash -lc
    // count\n", then "one\ntwo\nthree\n", a blank line and the exit code.
    EXPECT_EQ(turn["stepOutput"], "$ bash -lc count\none\ntwo\nthree\n\n[exit code 0]");
    EXPECT_EQ(turn["emptyOutputsShown"], 0) << "the file change's step has no output to show";
    EXPECT_EQ(texts(turn["strong"]), std::vector<std::string>{"three"});
    EXPECT_EQ(turn["codeCopy"], 1);
    // The HTML written into the answer makes no script element, and the window marker it would set
    // stays null.
    EXPECT_EQ(turn["scripts"], 0);
    EXPECT_EQ(turn["pwned"], nullptr);
    EXPECT_EQ(turn["raw"], false);
    // The usage line groups thousands, so 1200 input tokens read as "1,200 tokens in".
    EXPECT_NE(turn.value("usage", "").find("1,200 tokens in"), std::string::npos) << turn;
    EXPECT_EQ(texts(turn["sessions"]), std::vector<std::string>{"Count to three"});
    // The file tree shows the file created by the script's file line.
    EXPECT_EQ(turn["tree"], "made-by-agent.txt");

    Json plan = check(program, "plan");
    EXPECT_EQ(plan["proposed"], 1);
    EXPECT_EQ(plan["planText"], 1) << "the proposed plan is shown once";
    EXPECT_EQ(plan["planCards"], 1) << "plan updates change one card";
    EXPECT_EQ(texts(plan["planItems"]),
              (std::vector<std::string>{"completed:Read the folder", "in_progress:Write the plan"}));
    ASSERT_EQ(plan["bubbles"].size(), 2u) << plan;
    EXPECT_EQ(texts(plan["diffHeader"]), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(texts(plan["added"]), std::vector<std::string>{"+second\n"});
    EXPECT_EQ(texts(plan["removed"]), std::vector<std::string>{"-first\n"});
    // Approving started a build turn that continued the planning session.
    Json record = parse_json(read_file(home.root() / "bin" / "claude.record.json")).value_or(Json());
    // The build run's argv comes from the record read above. A missing or unreadable record gives
    // an empty list, so the checks below fail instead of throwing. The planning session's id in
    // that argv shows the build continued that session.
    std::vector<std::string> argv = texts(record["argv"]);
    auto has = [&](const std::string& arg) { return std::find(argv.begin(), argv.end(), arg) != argv.end(); };
    EXPECT_TRUE(has("acceptEdits")) << record["argv"];
    EXPECT_TRUE(has("5f0c9a2e-1111-4222-8333-944455556666")) << record["argv"];

    Json failed = check(program, "failed-turn");
    EXPECT_EQ(texts(failed["errors"]), std::vector<std::string>{"The model is overloaded right now"});

    // OpenCode's model choice says what is missing: no Ollama key, no sign-in.
    Json models = check(program, "model-choice");
    // Only the ollama entry carries a model name. The vorn entry asks for sign-in and its hint
    // leads to settings, while the own entry has no hint and starts with an empty model.
    EXPECT_EQ(models["providerBefore"], true) << "the choice is OpenCode's only";
    EXPECT_EQ(models["ollama"]["model"], "qwen3-coder:480b-cloud");
    EXPECT_NE(models["ollama"].value("hint", "").find("Ollama needs your API key"), std::string::npos) << models;
    EXPECT_EQ(models["vorn"]["model"], nullptr) << "Vorn's model takes no model name";
    EXPECT_EQ(models["vorn"]["hint"], "Vorn's model needs you signed in to Vorn.");
    EXPECT_EQ(models["wentTo"], "settings");
    EXPECT_EQ(models["own"]["hint"], nullptr);
    EXPECT_EQ(models["own"]["model"], "");
    EXPECT_EQ(models["providerAfter"], true);

    Json editor = check(program, "editor");
    // Typing marks the file changed, and reloading asks first; keeping the edit leaves it in
    // place. The saved bytes end in "mine\t", so the typed tab stays in the text.
    EXPECT_EQ(editor["markedBefore"], false);
    EXPECT_EQ(editor["markedAfterTyping"], true);
    EXPECT_NE(editor.value("asked", "").find("unsaved changes"), std::string::npos) << editor;
    EXPECT_EQ(editor["kept"], true);
    EXPECT_EQ(editor["reloadAsked"], true);
    EXPECT_EQ(editor["readAfterKeeping"], false) << "a kept edit was replaced by the file";
    EXPECT_EQ(editor["tabStays"], true);
    EXPECT_EQ(read_file(work / "notes.txt"), "first\nmine\t");

    Json latin1 = check(program, "not-utf8");
    // latin1.txt holds byte 0xE9 and is not valid UTF-8. It opens read-only with a note, and its
    // bytes stay as written.
    EXPECT_EQ(latin1["readOnly"], true);
    EXPECT_EQ(latin1["noteShown"], true);
    EXPECT_NE(latin1.value("note", "").find("UTF-8"), std::string::npos) << latin1;
    EXPECT_EQ(read_file(work / "latin1.txt"), "caf\xe9\n");

    Json panels = check(program, "panels");
    // Of the two folders, only "work" stays in the sidebar and on Home after this stage.
    EXPECT_EQ(texts(panels["before"]), (std::vector<std::string>{"work", "spare"}));
    EXPECT_EQ(texts(panels["sidebar"]), std::vector<std::string>{"work"});
    EXPECT_EQ(texts(panels["homeFolders"]), std::vector<std::string>{"work"});
    EXPECT_TRUE(fs::exists(work / "made-by-command.txt"));

    Json status = check(program, "status-place");
    // A body that is not valid JSON gives an error status. The status sits below the content
    // instead of moving it, and it names "/me" as its example path.
    EXPECT_EQ(status["moved"], false);
    EXPECT_EQ(status["error"], true);
    EXPECT_TRUE(status.value("status", "").starts_with("The body is not valid JSON")) << status;
    EXPECT_EQ(status["belowContent"], true);
    EXPECT_EQ(status["examplePath"], "/me");

    // The menu's items, pressed through the window's own shortcuts.
    check(program, "keys-ready");
    // Each shortcut follows its ready report. Ctrl+comma opens Settings, Ctrl+K shows Files, and
    // Ctrl+N starts a conversation with the composer focused.
    x.press(*window, {"Control_L", "comma"});
    Json settings = check(program, "menu-settings");
    EXPECT_EQ(settings["shown"], "Settings");
    EXPECT_EQ(settings["feedbackPicture"], false);
    x.press(*window, {"Control_L", "k"});
    EXPECT_EQ(check(program, "menu-search")["shown"], "Files");
    x.press(*window, {"Control_L", "n"});
    Json fresh = check(program, "menu-new");
    EXPECT_EQ(fresh["shown"], "Conversation");
    EXPECT_EQ(fresh["composerFocused"], true);

    Json update = check(program, "update");
    EXPECT_EQ(update["heading"], "Vorn 0.2.35 is available");
    EXPECT_EQ(update["notes"], "Plans show their steps.");
    // The update is offered but this copy cannot install it, and the offer stays shown. The
    // package route is never requested.
    EXPECT_NE(update.value("problem", "").find("can't update itself"), std::string::npos) << update;
    EXPECT_EQ(update["stillShown"], true);
    EXPECT_EQ(server.count("GET", "/package.tar.gz"), 0u);

    // While the window is hidden, the end of a turn is told through the desktop's notification server;
    // the turns above, in the focused window, told nothing.
    testing::NotificationHistory::close_all();
    EXPECT_EQ(Json(notifications.since(before_start)), Json::array());
    // Only notifications newer than this mark count for the turn that ends while the window is
    // hidden.
    const std::int64_t seen = notifications.newest();
    check(program, "away-ready");
    x.unmap(*window);
    check(program, "away-turn");
    std::vector<Json> told;
    (void)program.wait_for([&] {
      testing::NotificationHistory::close_all();
      return !(told = notifications.since(seen)).empty();
    }, "a notification");
    // Exactly one notification is expected, and its body is the away turn's prompt.
    EXPECT_EQ(Json(told), (Json::array({{{"summary", "The agent has finished"}, {"body", "Finish while I am away"}}})));

    check(program, "done");
    x.close(*window);
    // With nothing unsaved, closing ends the program with status 0 before the restart reads the
    // same home.
    EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
  }

  // There is no window wait here: the restored report is enough. The last session, the away turn,
  // reopens read-only without a composer. The first session keeps its agent, its step output and
  // its bold text from before.
  Program again(home);
  Json restored = check(again, "restored");
  EXPECT_EQ(texts(restored["bubbles"]), std::vector<std::string>{"Finish while I am away"}) << "the last session reopens";
  EXPECT_EQ(restored["readOnly"], true);
  EXPECT_EQ(restored["composerHidden"], true);
  EXPECT_EQ(restored["firstAgent"], "Codex");
  EXPECT_EQ(restored["opened"]["stepOutput"], "$ bash -lc count\none\ntwo\nthree\n\n[exit code 0]");
  EXPECT_EQ(texts(restored["opened"]["strong"]), std::vector<std::string>{"three"});
  check(again, "done");
}

}  // namespace
}  // namespace vorn::e2e
