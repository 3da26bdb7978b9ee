// The window's traps in the real front end: each is driven as a person meets
// it (the page clicks and types; real keys come from here) and checked
// against what the window then shows and what the program does.
#include "frontend_fixture.hpp"

namespace vorn::e2e {
namespace {

// A command wrapped in a login shell, reasoning in markdown, and the agent's name in the meta line.
const char* kCodexTexts = R"(out {"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-00000000c001"}
out {"type":"turn.started"}
out {"type":"item.completed","item":{"id":"item_0","type":"reasoning","text":"**Planning the listing**\n\nI will *list* the folder."}}
out {"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"/bin/bash -lc 'ls -la'","aggregated_output":"","status":"in_progress"}}
out {"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"/bin/bash -lc 'ls -la'","aggregated_output":"notes.txt\n","exit_code":0,"status":"completed"}}
out {"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"Listed."}}
out {"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":2}}
)";

// A file changed, then the agent keeps working until it is stopped.
const char* kCodexChangesAndRuns = R"(out {"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-00000000c002"}
out {"type":"turn.started"}
file escaped.txt
out {"type":"item.completed","item":{"id":"item_1","type":"file_change","changes":[{"path":"WORK/escaped.txt","kind":"add"}],"status":"completed"}}
hang
)";

// The claude agent's first run gives its plan twice, as the answer and again inside a refused
// ExitPlanMode request in the result; the plan-once check answers the card this turn leaves.
const char* kClaudePlan = R"(out {"type":"system","subtype":"init","session_id":"5f0c9a2e-1111-4222-8333-94445555c001","model":"claude-test","cwd":"WORK"}
out {"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"1. Add the notes file"}]}}
out {"type":"result","subtype":"success","is_error":false,"result":"1. Add the notes file","usage":{"input_tokens":10,"output_tokens":5},"permission_denials":[{"tool_name":"ExitPlanMode","tool_use_id":"t3","tool_input":{"plan":"1. Add the notes file"}}]}
)";

// The claude agent's second run, on the same session id as the plan: a plain successful turn for
// after the plan is approved.
const char* kClaudeBuild = R"(out {"type":"system","subtype":"init","session_id":"5f0c9a2e-1111-4222-8333-94445555c001","model":"claude-test","cwd":"WORK"}
out {"type":"assistant","message":{"id":"msg_2","content":[{"type":"text","text":"Built."}]}}
out {"type":"result","subtype":"success","is_error":false,"result":"Built.","usage":{"input_tokens":10,"output_tokens":5}}
)";

// Claude Code's API failures come as its answer and again as the turn's result.
const char* kClaudeApiError = R"(out {"type":"system","subtype":"init","session_id":"5f0c9a2e-1111-4222-8333-94445555c001","model":"claude-test","cwd":"WORK"}
out {"type":"assistant","message":{"id":"msg_3","content":[{"type":"text","text":"API Error: 401 invalid x-api-key"}]}}
out {"type":"result","subtype":"success","is_error":true,"result":"API Error: 401 invalid x-api-key","usage":{"input_tokens":0,"output_tokens":0}}
)";

// Before each test, gives the fake agents their scripts and the fake server its account replies.
// Each agent's runs take their scripts by turn number, so the page's checks must start those runs
// in the order the test reads them.
class FrontEndTraps : public FrontEndScenario {
 protected:
  void SetUp() override {
    FrontEndScenario::SetUp();
    // The codex agent's second run makes escaped.txt and then hangs, which leaves a running turn
    // for the escape check to stop.
    agent_turn("codex", 1, kCodexTexts);
    agent_turn("codex", 2, kCodexChangesAndRuns);
    agent_turn("claude", 1, kClaudePlan);
    agent_turn("claude", 2, kClaudeBuild);
    // The third claude run carries the API error that the error-once check reads.
    agent_turn("claude", 3, kClaudeApiError);
    // Successive sign-in posts get these replies in order: first a 422 whose detail the account
    // check expects beside its form, then a plain sign-in, then a demand for two-step set-up with
    // an enrol token.
    server.on("POST", "/api/portal/login",
              {test::FakeVornServer::reply(422, {{"detail", "Wrong e-mail or password."}}),
               test::FakeVornServer::reply(
                   200, {{"access_token", "a-1"}, {"refresh_token", "r-1"}, {"expires_in", 3600u}, {"device_id", "dev-1"}}),
               test::FakeVornServer::reply(403, {{"detail", "2fa_setup_required"}, {"enroll_token", "et-1"}})});
    // Set-up and enable serve the two-step path that the third sign-in reply opens. Enable signs
    // in and returns the recovery codes that account["enrolled"]["codes"] looks for.
    server.on("POST", "/api/portal/2fa/enroll/setup",
              {test::FakeVornServer::reply(200, {{"secret", "JBFHX9CSUMMI2IFV"}, {"otpauth_uri", "otpauth://totp/Vorn:bob"}})});
    server.on("POST", "/api/portal/2fa/enroll/enable",
              {test::FakeVornServer::reply(200, {{"access_token", "a-2"}, {"refresh_token", "r-2"}, {"expires_in", 3600u},
                                                 {"device_id", "dev-2"}, {"recovery_codes", Json::array({"rc-1", "rc-2"})}})});
    // Sign-out gets a bare 200; by the end of the account check, two posts must have reached this
    // route.
    server.on("POST", "/api/portal/logout", {test::FakeVornServer::reply(200)});
  }
};

// One program run goes through the traps in order. A second run on the same home then checks that
// a page that no longer answers can still be closed. Before each real key or close is sent from
// here, a check waits for the page's ready report, so the input lands on the state that report
// describes.
TEST_F(FrontEndTraps, EachTrapIsDrivenInTheRealWindow) {
  Display x;
  {
    Program program(home);
    auto window = x.wait_window(program.pid());
    ASSERT_TRUE(window) << window.error() << "\n" << program.output();

    Json texts_shown = check(program, "texts");
    // The meta line starts with the agent's name. The step title drops the login-shell wrapper, so
    // "/bin/bash -lc 'ls -la'" is shown as "ls -la".
    EXPECT_EQ(texts(texts_shown["meta"]).at(0).substr(0, 5), "Codex") << texts_shown;
    EXPECT_EQ(texts(texts_shown["stepTitles"]), std::vector<std::string>{"ls -la"});
    EXPECT_EQ(texts(texts_shown["stepMarks"]), std::vector<std::string>{"✓ done"}) << "a step's state in a word too";
    // The reasoning's bold first line, "**Planning the listing**", becomes its summary and is
    // drawn bold, not left as raw markdown.
    EXPECT_EQ(texts_shown["reasoningSummary"], "Planning the listing");
    EXPECT_EQ(texts(texts_shown["reasoningStrong"]), std::vector<std::string>{"Planning the listing"});
    EXPECT_EQ(texts_shown["reasoningRaw"], false);

    Json site = check(program, "site-head");
    // Each entry pairs a head action with its state. The same pairs before and after mean that a
    // preview that failed still reads as not running.
    const Json not_yet = Json::array({Json::array({"Preview", "Not running"}), Json::array({"Publish…", "Not published yet"})});
    EXPECT_EQ(site["before"], not_yet) << "the head offers the folder's preview and publishing with their state";
    EXPECT_EQ(site["after"], not_yet) << "a preview that failed is not running";
    EXPECT_EQ(site["isError"], true) << site;
    EXPECT_EQ(site["publishFolder"], "work") << "Publish opens with the session's folder chosen";

    // The card is pressed twice, yet it gives one approval only: the older card sends no start,
    // and the conversation keeps two bubbles.
    Json plan = check(program, "plan-once");
    EXPECT_EQ(plan["approvedTwice"], false) << "the card is answered by its first press";
    EXPECT_EQ(plan["startsSent"], 0) << "the old card asked for another turn";
    EXPECT_EQ(plan["bubbles"], 2) << "the old card started another turn";
    EXPECT_EQ(plan["running"], false);
    EXPECT_EQ(plan["buttonsLive"], 0);
    EXPECT_EQ(plan["answer"], "Approved: building it.");

    // The API error arrives as the answer's text and again as the error result. It must be shown
    // once, as an error, with no answer beside it.
    Json error = check(program, "error-once");
    EXPECT_EQ(texts(error["errors"]), std::vector<std::string>{"API Error: 401 invalid x-api-key"});
    EXPECT_EQ(texts(error["answers"]), std::vector<std::string>{}) << "the error is shown once, as the card";

    // A session's picker is locked to its agent and says why beside it; the head names the session.
    Json picker = check(program, "picker");
    // Both locked pickers give this same reason. A fresh session offers every agent, unlocked, and
    // gives no reason.
    const Json kept = "A session keeps its agent";
    EXPECT_EQ(picker["codex"], (Json{{"agent", "codex"}, {"offers", {"codex"}}, {"locked", true}, {"why", kept},
                                     {"head", {"List the folder", "Codex · work"}}})) << picker;
    EXPECT_EQ(picker["claude"], (Json{{"agent", "claude"}, {"offers", {"claude"}}, {"locked", true}, {"why", kept},
                                      {"head", {"Plan a notes file", "Claude Code · work"}}})) << picker;
    EXPECT_EQ(picker["fresh"], (Json{{"offers", {"claude", "codex", "opencode"}}, {"locked", false}, {"why", nullptr},
                                     {"head", {"New session", "work"}}})) << picker;

    check(program, "escape-ready");
    // Escape stops the running turn at once, without asking first.
    x.press(*window, {"Escape"});
    Json escape = check(program, "escape");
    EXPECT_EQ(escape["asked"], false);
    EXPECT_EQ(escape["stopped"], true);

    check(program, "menu-ready");
    x.press(*window, {"Control_L", "k"});
    check(program, "menu-open");
    // The two Downs select the third entry. The two Tabs must keep focus inside the menu, and
    // Return then runs the selected entry, which "went" must equal.
    for (const char* key : {"Down", "Down", "Tab", "Tab", "Return"}) x.press(*window, {key});
    Json arrows = check(program, "menu-arrows");
    EXPECT_FALSE(arrows.value("third", "").empty()) << arrows;
    EXPECT_EQ(arrows["went"], arrows["third"]) << "Enter runs the entry the arrows selected";
    EXPECT_EQ(arrows["focusLeft"], 0) << "Tab left the menu";
    check(program, "escape-menu-ready");
    x.press(*window, {"Control_L", "k"});
    check(program, "menu-open-again");
    // The same menu, this time left with Escape after two Tabs: focus still never left it.
    for (const char* key : {"Tab", "Tab", "Escape"}) x.press(*window, {key});
    Json escaped = check(program, "menu-escape");
    EXPECT_EQ(escaped["focusLeft"], 0);

    // The report's stages follow the server replies above: a wrong password, a sign-in, a
    // sign-out, then a sign-in through two-step set-up.
    Json account = check(program, "account");
    EXPECT_EQ(account["signedOut"], (Json{{"signIn", true}, {"signOut", false}, {"changePassword", false}, {"connect", false}}));
    EXPECT_EQ(account["wrong"]["text"], "Wrong e-mail or password.");
    EXPECT_EQ(account["wrong"]["besideForm"], true);
    EXPECT_EQ(account["wrong"]["bottom"], "") << "the error stands by its form only";
    EXPECT_EQ(account["signedIn"]["who"], "Signed in as ann@example.com to " + server.base_url() + ".");
    EXPECT_EQ(account["signedIn"]["password"], "");
    EXPECT_EQ(account["signedIn"]["signIn"], false);
    EXPECT_EQ(account["signedIn"]["changePassword"], true);
    EXPECT_EQ(account["signedIn"]["connect"], true);
    EXPECT_EQ(account["signedIn"]["status"], "Signed in.");
    EXPECT_EQ(account["afterSignOut"]["signOut"], false);
    EXPECT_EQ(account["enrolled"]["who"], "Signed in as bob@example.com to " + server.base_url() + ".")
        << "two-step set-up signs in as any sign-in does";
    EXPECT_EQ(account["enrolled"]["codes"], true);
    EXPECT_EQ(server.count("POST", "/api/portal/logout"), 2u);

    // The page reports install-ready while opencode is still absent. Only then is the fake agent
    // put on the path, so agent-missing sees it missing first and found after Check again.
    auto missing = program.wait_report([](const Json& r) { return r.value("check", "") == "install-ready"; }, 120s);
    ASSERT_TRUE(missing) << program.stopped_at() << "\n" << program.output();
    install_agent("opencode");
    Json found = check(program, "agent-missing");
    EXPECT_EQ(found["shown"]["hidden"], false);
    EXPECT_NE(found["shown"].value("text", "").find("OpenCode is not installed. Install OpenCode ("), std::string::npos) << found;
    EXPECT_NE(found["shown"].value("text", "").find("Check again"), std::string::npos) << found;
    EXPECT_EQ(found["found"], true);
    EXPECT_EQ(found["option"], "OpenCode");

    // Closing with unsaved text asks; keeping the text keeps the window.
    check(program, "close-ready");
    // The window is closed through the window manager while notes.txt holds unsaved text. The page
    // asks, is answered with its Cancel button, and keeps the text.
    x.close(*window);
    Json asked = check(program, "close-asked");
    EXPECT_NE(asked.value("asked", "").find("notes.txt has unsaved changes"), std::string::npos) << asked;
    EXPECT_EQ(asked["keepLabel"], "Cancel");
    EXPECT_EQ(asked["kept"], "first\nunsaved words");
    // A zero wait only polls: the program must still be running.
    EXPECT_FALSE(program.wait_exit(0ms)) << "the window closed although the person kept editing";

    // Ctrl+Q quits after the same question.
    check(program, "quit-ready");
    x.press(*window, {"Control_L", "q"});
    Json quit = check(program, "quit-asked");
    EXPECT_NE(quit.value("asked", "").find("notes.txt has unsaved changes"), std::string::npos) << quit;
    // After the same question, quitting exits with 0 and the unsaved words never reach the disk,
    // so notes.txt still holds only "first\n".
    EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
    EXPECT_EQ(read_file(work / "notes.txt"), "first\n");
  }

  // A page that no longer answers does not make the window unclosable: the
  // program asks itself.
  Program again(home);
  // A new program starts on the same home, with the same Display kept across both runs.
  auto window = x.wait_window(again.pid());
  ASSERT_TRUE(window) << window.error() << "\n" << again.output();
  check(again, "hanging");
  // With the page hanging, closing brings up a native dialog. The test finds it by its window
  // title, and Alt+Q presses its quit button.
  x.close(*window);
  auto native = x.wait_window(again.pid(), 60s, "Quit Vorn");
  ASSERT_TRUE(native) << native.error() << "\n" << again.output();
  x.press(*native, {"Alt_L", "q"});
  EXPECT_EQ(again.wait_exit(60s), 0) << again.output();
}

}  // namespace
}  // namespace vorn::e2e
