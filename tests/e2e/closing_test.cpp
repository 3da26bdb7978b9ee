// Quitting and crashing with work in the window: the real program and front
// end under Xvfb. A running turn is asked about before Ctrl+Q ends it, a turn
// that has answered is not, and the question goes when its turn answers; a page
// that does not answer the close question is asked about natively, never
// answered by a timer; a crashed page process is reloaded, says so, and gives
// back the editor's unsaved text and the conversation that was shown.
#include <signal.h>

#include <array>

#include "../support/escaping_processes.hpp"
#include "frontend_fixture.hpp"
#include "session/claude_history.hpp"

namespace vorn::e2e {
namespace {

// The program's own question, found by its title.
constexpr const char* kNativeQuestion = "Quit Vorn";

// A file changed, then the agent keeps working until it is stopped.
const char* kCodexRunsOn = R"(out {"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-00000000c003"}
out {"type":"turn.started"}
file changed.txt
out {"type":"item.completed","item":{"id":"item_1","type":"file_change","changes":[{"path":"WORK/changed.txt","kind":"add"}],"status":"completed"}}
hang
)";

constexpr const char* kClaudeConversation = "5f0c9a2e-3333-4222-8333-944455550001";
// Claude Code answers (once WORK/answer exists, where the script waits) and
// then takes its time to end, which the program gives it.
const char* kClaudeAnswersAndLingers = R"(out {"type":"system","subtype":"init","session_id":"5f0c9a2e-3333-4222-8333-944455550001","model":"claude-test","cwd":"WORK"}
WAIT
out {"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Answered."}]}}
out {"type":"result","subtype":"success","is_error":false,"result":"Answered.","usage":{"input_tokens":10,"output_tokens":2}}
hang
)";

class Closing : public FrontEndScenario {
 protected:
  // Starts the program with the page's scenario named in the work folder.
  Window start(const std::string& scenario, std::vector<std::string> env = {}) {
    write_file(work / "scenario.txt", scenario + "\n");
    program = std::make_unique<Program>(home, std::vector<std::string>{}, std::move(env));
    auto window = x.wait_window(program->pid());
    EXPECT_TRUE(window) << window.error() << "\n" << program->output();
    return window.value_or(0);
  }

  // Kills the page's process once the page is drawn: the program loads it again.
  void crash_page(Window window) {
    // A point of the sidebar's header, blue where the page is drawn, grey where nothing is.
    auto drawn = program->wait_for([&] { return header_drawn(window); }, "the page drawn");
    ASSERT_TRUE(drawn) << drawn.error();
    const auto pages = descendants_named(program->pid(), "WebKitWebProces");
    ASSERT_FALSE(pages.empty()) << "no web process below the program";
    for (pid_t page : pages) ::kill(page, SIGKILL);
  }
  bool header_drawn(Window window) {
    const unsigned long colour = x.pixel(window, 100, 47);
    return (colour & 0xff) > ((colour >> 16) & 0xff) + 60;
  }

  // Waits until no window of the program has `title`.
  bool shown(const std::string& title) {
    for (Window w : x.windows_of(program->pid(), title))
      if (x.viewable(w)) return true;
    return false;
  }

  bool gone(const std::string& title) {
    return program->wait_for([&] { return !shown(title); }, "no window titled " + title).has_value();
  }

  Display x;
  std::unique_ptr<Program> program;
};

TEST_F(Closing, QuittingDuringATurnAsksFirstAndStopsTheTurn) {
  agent_turn("codex", 1, kCodexRunsOn);
  Window window = start("turn");
  ASSERT_TRUE(window);
  check(*program, "turn-ready");
  const auto agents = descendants_named(program->pid(), "codex");
  ASSERT_FALSE(agents.empty()) << "the agent runs below the program";

  x.press(window, {"Control_L", "q"});
  check(*program, "turn-question");
  x.screenshot(window, "closing-turn-running");
  x.press(window, {"F8"});
  Json asked = check(*program, "turn-asked");
  EXPECT_EQ(asked["text"], "A turn is running in work: stop it and quit?");
  EXPECT_EQ(asked["yes"], "Stop and Quit");
  EXPECT_EQ(asked["no"], "Keep Working");
  EXPECT_EQ(asked["running"], true) << "keeping the window keeps the turn";
  EXPECT_EQ(asked["stopIsDestructive"], true);
  EXPECT_EQ(asked["focused"], "Keep Working") << "Enter keeps the window";
  EXPECT_FALSE(program->wait_exit(0ms)) << "the window closed although the person kept working";
  for (pid_t agent : agents) EXPECT_TRUE(testing::in_proc(agent)) << agent;

  x.press(window, {"Control_L", "q"});
  Json again = check(*program, "turn-quit");
  EXPECT_EQ(again["text"], "A turn is running in work: stop it and quit?");
  EXPECT_EQ(program->wait_exit(60s), 0) << program->output();
  for (pid_t agent : agents) EXPECT_TRUE(testing::vanishes(agent)) << agent;
}

// An answered turn is over for the person: its agent, still ending, is ended
// on the way out without a question, and the turn is not kept as stopped.
TEST_F(Closing, QuittingAfterAnAnswerDoesNotAskAndEndsTheLingeringAgent) {
  agent_turn("claude", 1, replace_all(kClaudeAnswersAndLingers, "WAIT\n", ""));
  Window window = start("answered", {"VORN_E2E_LINGER_MS=3600000"});
  ASSERT_TRUE(window);
  check(*program, "answered-ready");
  const auto agents = descendants_named(program->pid(), "claude");
  ASSERT_FALSE(agents.empty()) << "the answered agent is still ending";

  x.press(window, {"Control_L", "q"});
  EXPECT_EQ(program->wait_exit(60s), 0) << "no quit without a question\n" << program->output();
  for (pid_t agent : agents) EXPECT_TRUE(testing::vanishes(agent)) << agent;
  const auto kept = home.root() / "cache" / "app.vorn.desktop" / "claude-stopped-turns" / (std::string(kClaudeConversation) + ".json");
  EXPECT_FALSE(std::filesystem::exists(kept)) << "the answered turn was kept as stopped";
}

// The person asked to quit while a turn ran; it answers meanwhile: nothing
// holds the window any more, so the question goes and the window closes.
TEST_F(Closing, TheQuestionGoesWhenItsTurnAnswers) {
  const auto answer = work / "answer";
  agent_turn("claude", 1, replace_all(kClaudeAnswersAndLingers, "WAIT", "waitfor " + answer.string()));
  Window window = start("answers-while-asked", {"VORN_E2E_LINGER_MS=3600000"});
  ASSERT_TRUE(window);
  check(*program, "asked-ready");
  x.press(window, {"Control_L", "q"});
  Json asked = check(*program, "asked");
  EXPECT_EQ(asked["text"], "A turn is running in work: stop it and quit?");
  EXPECT_FALSE(program->wait_exit(0ms)) << "the window closed while a turn ran";

  write_file(answer, "");
  EXPECT_EQ(program->wait_exit(60s), 0) << "the question stayed once the turn had answered\n" << program->output();
}

TEST_F(Closing, APageThatDoesNotAnswerIsAskedAboutNatively) {
  Window window = start("busy");
  ASSERT_TRUE(window);
  check(*program, "busy-ready");

  // The page's answer is held back: the program asks itself, and waits.
  x.close(window);
  auto native = x.wait_window(program->pid(), 60s, kNativeQuestion);
  ASSERT_TRUE(native) << "no question from the program: " << native.error() << "\n" << program->output();
  x.screenshot(window, "closing-not-answering");
  x.screenshot(*native, "closing-not-answering-dialog");
  EXPECT_FALSE(program->wait_exit(0ms)) << "the window closed without an answer";

  // The page answers after all: its own question replaces the program's.
  // The question may take the focus just after a press, so F8 comes again
  // until the page has gone on.
  auto replaced = program->wait_for([&] {
    x.press(window, {"F8"});
    return !shown(kNativeQuestion);
  }, "the program's question to go");
  EXPECT_TRUE(replaced) << "the program's question stayed beside the page's: " << replaced.error();
  Json asked = check(*program, "busy-asked");
  EXPECT_NE(asked.value("asked", "").find("notes.txt has unsaved changes"), std::string::npos) << asked;
  EXPECT_EQ(asked["kept"], "first\nunsaved words");
  EXPECT_FALSE(program->wait_exit(0ms));

  // A page that never answers: Wait keeps the window, Quit Anyway quits.
  check(*program, "hanging");
  x.close(window);
  native = x.wait_window(program->pid(), 60s, kNativeQuestion);
  ASSERT_TRUE(native) << native.error() << "\n" << program->output();
  x.press(*native, {"Alt_L", "w"});
  EXPECT_TRUE(gone(kNativeQuestion));
  EXPECT_FALSE(program->wait_exit(0ms)) << "Wait closed the window";
  x.close(window);
  native = x.wait_window(program->pid(), 60s, kNativeQuestion);
  ASSERT_TRUE(native) << native.error() << "\n" << program->output();
  x.press(*native, {"Alt_L", "q"});
  EXPECT_EQ(program->wait_exit(60s), 0) << program->output();
  EXPECT_EQ(read_file(work / "notes.txt"), "first\n");
}

TEST_F(Closing, ACrashedPageIsReloadedAndGivesTheUnsavedTextBack) {
  Window window = start("crash");
  ASSERT_TRUE(window);
  check(*program, "crash-ready");
  crash_page(window);

  Json reloaded = check(*program, "reloaded");
  EXPECT_EQ(reloaded["heading"], "The window stopped unexpectedly and was reloaded.");
  EXPECT_EQ(reloaded["notes"], "Your unsaved text in notes.txt was kept: restore it in Files.");
  EXPECT_EQ(reloaded["view"], "Files") << "the reloaded window shows the view that was open";
  x.screenshot(window, "closing-reloaded");
  auto redrawn = program->wait_for([&] { return header_drawn(window); }, "the reloaded page drawn");
  EXPECT_TRUE(redrawn) << "the reloaded page is not drawn: " << redrawn.error();
  x.press(window, {"F8"});
  Json offered = check(*program, "offered");
  EXPECT_EQ(offered["view"], "Files");
  EXPECT_EQ(offered["offer"], "Unsaved text of notes.txt was kept when the window stopped unexpectedly.");
  EXPECT_GE(offered["apart"].get<int>(), 6) << "the notice's words and its Restore and Discard keep apart";
  x.screenshot(window, "closing-offered");
  x.press(window, {"F8"});
  Json restored = check(*program, "restored");
  x.screenshot(window, "closing-restored");
  EXPECT_EQ(restored["name"], "notes.txt");
  EXPECT_EQ(restored["unsaved"], true) << "the restored text is marked unsaved";
  EXPECT_EQ(restored["offerGone"], true);
  EXPECT_EQ(read_file(work / "notes.txt"), "first\nunsaved words") << "the restored text was saved";
  EXPECT_FALSE(program->wait_exit(0ms));
}

TEST_F(Closing, KeptTextIsAskedAboutOnQuittingUntilRestoredOrDiscarded) {
  Window window = start("kept");
  ASSERT_TRUE(window);
  check(*program, "kept-ready");
  crash_page(window);
  check(*program, "kept-reloaded");

  // Quitting before Restore: the kept text is named, and Cancel keeps it.
  x.press(window, {"Control_L", "q"});
  check(*program, "kept-question");
  x.screenshot(window, "closing-kept-question");
  x.press(window, {"F8"});
  Json asked = check(*program, "kept-asked");
  EXPECT_EQ(asked["text"],
            "notes.txt has unsaved changes, kept when the window stopped unexpectedly and not restored yet. "
            "Save them before quitting?");
  EXPECT_EQ(asked["answers"], Json::parse(R"([{"label":"Quit Without Saving","destructive":true},
                                              {"label":"Cancel","destructive":false},
                                              {"label":"Save","destructive":false}])"));
  EXPECT_EQ(asked["focused"], "Save") << "Enter saves; it never throws the text away";
  EXPECT_EQ(asked["stillKept"], Json::array({"first\nunsaved words"}));
  EXPECT_EQ(read_file(work / "notes.txt"), "first\n");

  // Quitting again, the person saves: the kept text is in its file, and is offered no more.
  x.press(window, {"Control_L", "q"});
  check(*program, "kept-saving");
  EXPECT_EQ(program->wait_exit(60s), 0) << program->output();
  EXPECT_EQ(read_file(work / "notes.txt"), "first\nunsaved words");
  program = std::make_unique<Program>(home);
  auto again = x.wait_window(program->pid());
  ASSERT_TRUE(again) << again.error() << "\n" << program->output();
  Json after = check(*program, "kept-after-restart");
  EXPECT_EQ(after["offered"], false);
  EXPECT_EQ(after["kept"], 0);
  x.close(*again);
  EXPECT_EQ(program->wait_exit(60s), 0) << program->output();
}

TEST_F(Closing, KeptTextIsAskedAboutBesideTheSameFilesOpenTextAndGoesOnceDiscarded) {
  Window window = start("kept-open");
  ASSERT_TRUE(window);
  check(*program, "kept-open-ready");
  crash_page(window);
  Json editing = check(*program, "kept-open-editing");
  EXPECT_EQ(editing["offered"], true);

  x.press(window, {"Control_L", "q"});
  Json asked = check(*program, "kept-open-asked");
  EXPECT_EQ(asked["text"],
            "notes.txt has unsaved changes, and unsaved text of notes.txt kept when the window stopped unexpectedly "
            "is not restored yet. Save them before quitting?")
      << "the kept text is named beside the open file's";
  EXPECT_EQ(asked["error"],
            "The kept text of notes.txt wasn't saved: the file changed on disk since that text was kept. Restore it in Files to compare.");
  EXPECT_EQ(asked["view"], "Files");
  EXPECT_EQ(asked["editorUnsaved"], false) << "the open text was saved";
  EXPECT_EQ(asked["stillKept"], Json::array({"first\nunsaved words"})) << "the kept text waits for the person";
  EXPECT_EQ(read_file(work / "notes.txt"), "first\nnewer words");
  EXPECT_FALSE(program->wait_exit(0ms)) << "the window closed with the kept text unsaved";

  Json discarded = check(*program, "kept-open-discarded");
  EXPECT_EQ(discarded["kept"], 0);
  // Nothing is unsaved any more: quitting asks nothing.
  x.press(window, {"Control_L", "q"});
  EXPECT_EQ(program->wait_exit(60s), 0) << program->output();
  EXPECT_EQ(read_file(work / "notes.txt"), "first\nnewer words");
}

TEST_F(Closing, DraftsAndKeptTextEachHaveTheirRoomAndTextNotKeptIsSaidToBe) {
  Window window = start("budgets");
  ASSERT_TRUE(window);
  Json seen = check(*program, "budgets");
  EXPECT_EQ(seen["writesWhileTyping"], 0) << "a draft is written after a burst of typing, not at each change";
  EXPECT_EQ(seen["draft"]["stored"], 256 * 1024) << seen;
  EXPECT_EQ(seen["draft"]["inComposer"], 2200000) << "the composer keeps all the person typed";
  EXPECT_EQ(seen["draft"]["note"],
            "Only the first 256 KB of this text come back if the window closes: a draft is kept up to 256 KB.");
  EXPECT_EQ(seen["keptWhole"], true) << "a long draft leaves the unsaved text of a file its room";
  EXPECT_EQ(seen["tooLong"],
            "Unsaved text of notes.txt would be lost if the window stopped unexpectedly: it is longer than 1 MB. Save it to keep it.");
  x.close(window);
  EXPECT_EQ(program->wait_exit(60s), 0) << program->output();
}

// Claude Code conversations that write their transcripts as Claude Code does:
// the first (two turns), the second, then the first again after a crash and
// after a restart.
class ClosingConversations : public Closing {
 protected:
  static constexpr const char* kFirst = "5f0c9a2e-3333-4222-8333-9444555500a1";
  static constexpr const char* kSecond = "5f0c9a2e-3333-4222-8333-9444555500a2";
  void SetUp() override {
    Closing::SetUp();
    const auto project = home.root() / ".claude" / "projects" / claude_project_dir_name(folder());
    std::filesystem::create_directories(project);
    const std::vector<std::array<std::string, 3>> turns = {{kFirst, "First question", "First answer."},
                                                           {kSecond, "Second question", "Second answer."},
                                                           {kFirst, "Go on after the crash", "Went on."},
                                                           {kFirst, "Go on after the restart", "Went on again."}};
    for (int turn = 1; turn <= static_cast<int>(turns.size()); ++turn) {
      const auto& [id, prompt, answer] = turns[turn - 1];
      claude_answers(turn, project / (id + ".jsonl"), id, prompt, answer);
    }
  }
  // Claude Code's `turn`-th run: the prompt and answer go to the conversation's transcript, then out.
  void claude_answers(int turn, const std::filesystem::path& transcript, const std::string& id, const std::string& prompt,
                      const std::string& answer) {
    const std::string n = std::to_string(turn);
    auto line = [&](const std::string& type, const Json& message) {
      return Json{{"type", type}, {"uuid", type + n}, {"timestamp", "2026-12-16T21:28:57.892Z"}, {"sessionId", id},
                  {"cwd", folder()}, {"message", message}}.dump() + "\n";
    };
    const Json said = {{"id", "msg_" + n}, {"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", answer}}})}};
    const auto lines = bin / ("turn-" + n + ".jsonl");
    const auto written = bin / ("turn-" + n + ".written");
    write_file(lines, line("user", {{"role", "user"}, {"content", prompt}}) + line("assistant", said));
    agent_turn("claude", turn,
               "spawn cat " + lines.string() + " >> " + transcript.string() + " && touch " + written.string() + "\nwaitfor " +
                   written.string() + "\nout " +
                   Json{{"type", "system"}, {"subtype", "init"}, {"session_id", id}, {"model", "claude-test"}, {"cwd", folder()}}.dump() +
                   "\nout " + Json{{"type", "assistant"}, {"message", said}}.dump() + "\nout " +
                   Json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", answer},
                        {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}.dump() + "\n");
  }
  // The conversation Claude Code's `turn`-th run continued, as its --resume argument.
  std::string resumed(int turn) {
    const auto path = bin / ("claude.record." + std::to_string(turn) + ".json");
    Json record;
    auto recorded = program->wait_for([&] {
      auto parsed = parse_json(read_file(path));
      if (parsed && parsed->contains("argv")) record = *parsed;
      return record.contains("argv");
    }, "Claude Code's record of run " + std::to_string(turn));
    EXPECT_TRUE(recorded) << recorded.error();
    const auto argv = texts(record.value("argv", Json::array()));
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "--resume") return argv[i + 1];
    return "(no --resume)";
  }
};

TEST_F(ClosingConversations, TheConversationShownComesBackWholeAndWritableAfterACrashAndARestart) {
  Window window = start("restore");
  ASSERT_TRUE(window);
  check(*program, "restore-ready");
  crash_page(window);

  Json back = check(*program, "restore-reloaded");
  EXPECT_EQ(back["view"], "Conversation");
  EXPECT_EQ(back["title"], "First question") << back;
  EXPECT_EQ(back["bubbles"], Json::array({"First question"}));
  EXPECT_EQ(back["answers"], Json::array({"First answer."}));
  EXPECT_EQ(back["writable"], true) << "the composer is there to go on";
  EXPECT_EQ(back["readOnlyNote"], "");
  Json went_on = check(*program, "restore-went-on");
  EXPECT_EQ(went_on["answers"], Json::array({"First answer.", "Went on."}));
  EXPECT_EQ(resumed(3), kFirst) << "the turn after the crash continues the first conversation";
  x.close(window);
  ASSERT_EQ(program->wait_exit(60s), 0) << program->output();

  program = std::make_unique<Program>(home);
  auto again = x.wait_window(program->pid());
  ASSERT_TRUE(again) << again.error() << "\n" << program->output();
  Json restarted = check(*program, "restore-restarted");
  EXPECT_EQ(restarted["title"], "First question") << restarted;
  EXPECT_EQ(restarted["bubbles"], Json::array({"First question", "Go on after the crash"}));
  EXPECT_EQ(restarted["answers"], Json::array({"First answer.", "Went on."}));
  EXPECT_EQ(restarted["writable"], true);
  Json went_on_again = check(*program, "restore-went-on-again");
  EXPECT_EQ(went_on_again["answers"], Json::array({"First answer.", "Went on.", "Went on again."}));
  EXPECT_EQ(resumed(4), kFirst) << "the turn after the restart continues the first conversation";
  x.close(*again);
  EXPECT_EQ(program->wait_exit(60s), 0) << program->output();
}

}  // namespace
}  // namespace vorn::e2e
