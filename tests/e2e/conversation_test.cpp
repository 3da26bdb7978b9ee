// The conversation in the real window as a person leads it: a session named
// by its long prompt, following the end of a long answer, stopping a turn in
// the middle of a step, letting the agent run commands (all, or one refused
// command), sending while the last agent is still ending, and sends that
// cannot start.
#include "frontend_fixture.hpp"
#include "session/claude_history.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace vorn::e2e {
namespace {

// A long answer in many parts, then a short one.
std::string codex_long_turn() {
  // Each line that starts with out holds one JSON event of the agent's output stream; the turn
  // opens with its thread and turn start before the paragraphs are added.
  std::string script = R"(out {"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-00000000f001"}
out {"type":"turn.started"}
)";
  // Forty agent_message items, item_1 to item_40, each with the same long sentence, make an answer
  // tall enough for the follow check to scroll through.
  for (int i = 1; i <= 40; ++i)
    script += R"(out {"type":"item.completed","item":{"id":"item_)" + std::to_string(i) +
              R"(","type":"agent_message","text":"Paragraph )" + std::to_string(i) +
              R"(: words that fill the line, words that fill the line, words that fill the line."}}
)";
  // The turn ends only after all forty paragraphs; the usage numbers are just part of the event.
  return script + R"(out {"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":400}}
)";
}

// Codex's second turn has no thread.started or turn.started line, only its one answer item and the
// turn's end.
const char* kCodexShort = R"(out {"type":"item.completed","item":{"id":"item_50","type":"agent_message","text":"Short."}}
out {"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":2}}
)";

// A command that runs until the person stops the turn.
const char* kCodexStuckStep = R"(out {"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-00000000f002"}
out {"type":"turn.started"}
out {"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"bash -lc 'npm run build'","aggregated_output":"","status":"in_progress"}}
hang
)";

// Claude Code's turn; the stand-in keeps each run's arguments as claude.record.N.json.
std::string claude_turn(int turn, const std::string& lines) {
  // The init event's session_id ends with the turn number appended as text, so turn 3 gives an id
  // ending in f003 and turn 10 one ending in f0010; the script lines follow it unchanged.
  return R"(out {"type":"system","subtype":"init","session_id":"5f0c9a2e-3333-4222-8333-94445555f00)" +
         std::to_string(turn) + R"(","model":"claude-test","cwd":"WORK"}
)" + lines;
}

// Used for Claude runs 1, 3, 4, 6 and 10, where the test checks only the arguments the run was
// started with and the answer "Ran it.".
const char* kClaudeRan = R"(out {"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Ran it."}]}}
out {"type":"result","subtype":"success","is_error":false,"result":"Ran it.","usage":{"input_tokens":10,"output_tokens":5}}
)";

// A refused command: its step, the answer after it, then the refusal in Claude Code's result.
const char* kClaudeRefused = R"(out {"type":"assistant","message":{"id":"msg_2a","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"npm test"}}]}}
out {"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"Claude requested permissions to use Bash, but you haven't granted it yet."}]},"tool_use_result":"Error: Claude requested permissions to use Bash, but you haven't granted it yet."}
out {"type":"assistant","message":{"id":"msg_2","content":[{"type":"text","text":"I may not run the tests."}]}}
out {"type":"result","subtype":"success","is_error":false,"result":"I may not run the tests.","usage":{"input_tokens":10,"output_tokens":5},"permission_denials":[{"tool_name":"Bash","tool_use_id":"t1","tool_input":{"command":"npm test"}}]}
)";

// A compound command refused: no one rule allows it.
const char* kClaudeRefusedCompound = R"(out {"type":"assistant","message":{"id":"msg_6","content":[{"type":"text","text":"I may not build."}]}}
out {"type":"result","subtype":"success","is_error":false,"result":"I may not build.","usage":{"input_tokens":10,"output_tokens":5},"permission_denials":[{"tool_name":"Bash","tool_use_id":"t6","tool_input":{"command":"npm run build && npm test"}}]}
)";

// The turn has answered, but its agent takes its time to end.
const char* kClaudeAnswersAndLingers = R"(out {"type":"assistant","message":{"id":"msg_4","content":[{"type":"text","text":"Answered."}]}}
out {"type":"result","subtype":"success","is_error":false,"result":"Answered.","usage":{"input_tokens":10,"output_tokens":2}}
hang
)";

// Used as run 8, the follow-up that starts once run 7's lingering agent has ended.
const char* kClaudeShort = R"(out {"type":"assistant","message":{"id":"msg_5","content":[{"type":"text","text":"Short."}]}}
out {"type":"result","subtype":"success","is_error":false,"result":"Short.","usage":{"input_tokens":10,"output_tokens":2}}
)";

// The only denial here is ExitPlanMode carrying the plan text, and the agent keeps running
// afterwards, so the approved build turn has to wait for it.
const char* kClaudePlanLingers = R"(out {"type":"assistant","message":{"id":"msg_3","content":[{"type":"text","text":"1. Add the notes file"}]}}
out {"type":"result","subtype":"success","is_error":false,"result":"1. Add the notes file","usage":{"input_tokens":10,"output_tokens":5},"permission_denials":[{"tool_name":"ExitPlanMode","tool_use_id":"t3","tool_input":{"plan":"1. Add the notes file"}}]}
hang
)";

// Fixture for the first test: it scripts three Codex turns and eleven Claude Code runs, and reads
// back the arguments each Claude run recorded.
class Conversation : public FrontEndScenario {
 protected:
  void SetUp() override {
    // The base setup runs first; the agent_turn calls below come after it.
    FrontEndScenario::SetUp();
    agent_turn("codex", 1, codex_long_turn());
    agent_turn("codex", 2, kCodexShort);
    agent_turn("codex", 3, kCodexStuckStep);
    // Run N of Claude Code uses claude[N-1]; the order matches the checks in the first test, and
    // its length, eleven, is the count expected in claude.turns.
    const std::vector<const char*> claude = {kClaudeRan,         kClaudeRefused, kClaudeRan,   kClaudeRan,
                                             kClaudeRefusedCompound, kClaudeRan,  kClaudeAnswersAndLingers, kClaudeShort,
                                             kClaudePlanLingers, kClaudeRan,     kClaudeAnswersAndLingers};
    // Turns count from 1, so the number given to agent_turn is the same N that claude_argument
    // later reads from claude.record.N.json.
    for (int turn = 1; turn <= static_cast<int>(claude.size()); ++turn)
      agent_turn("claude", turn, replace_all(claude_turn(turn, claude[turn - 1]), "BIN", bin.string()));
  }
  // The value after `flag` that Claude Code was started with on its `turn`-th run.
  std::string claude_argument(int turn, std::string_view flag) {
    // The record for turn 3 is bin/claude.record.3.json.
    const auto path = bin / ("claude.record." + std::to_string(turn) + ".json");
    Json record;
    // Polls for up to 60 seconds, every 50 ms, because the record may not exist yet or may still
    // be partly written; only a parse that holds an "argv" key is accepted.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (auto parsed = parse_json(read_file(path)); parsed && parsed->contains("argv")) {
        record = *parsed;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // argv is read as a list of strings; if no usable record showed up in time, record is still a
    // null Json.
    const auto argv = texts(record.value("argv", Json::array()));
    // The bound i + 1 < size means a flag given as the last argument, with no value after it, is
    // not matched.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag) return argv[i + 1];
    // Instead of throwing, a missing flag returns text that includes the whole record, so the
    // failed EXPECT shows how Claude Code was started.
    return "(no " + std::string(flag) + " in " + record.dump() + ")";
  }
  std::string claude_allowed_tools(int turn) { return claude_argument(turn, "--allowedTools"); }
  // The rules the person allowed, as Claude Code's settings on its `turn`-th run.
  Json claude_allowed_rules(int turn) {
    // The --settings value is parsed as JSON and permissions.allow is returned; with no flag the
    // "(no …)" text fails to parse, so the result is a null Json, e.g. turn 3 gives ["Bash(npm
    // test)"] and turn 4 gives null.
    auto settings = parse_json(claude_argument(turn, "--settings"));
    return settings ? settings->value("permissions", Json::object()).value("allow", Json()) : Json();
  }
};

// Splits on `by` with getline: "a,b" gives {"a","b"}, "a,,b" keeps an empty middle part, a
// trailing "," adds no empty last part, and empty text gives no parts.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::string part;
  for (std::istringstream in(text); std::getline(in, part, by);) parts.push_back(part);
  return parts;
}

// Both checks share one running program, and each Claude run takes the next script from SetUp, so
// the checks must stay in this order: allow-switch uses run 1, allow-rule runs 2 to 4,
// allow-session runs 5 and 6, follow-up-waits runs 7 and 8, approval-waits runs 9 and 10, and
// stop-while-waiting run 11.
TEST_F(Conversation, FollowingStoppingAllowingAndSendsThatCannotStart) {
  Display x;
  Program program(home);
  auto window = x.wait_window(program.pid());
  ASSERT_TRUE(window) << window.error() << "\n" << program.output();

  Json title = check(program, "long-title");
  // The title is the long prompt cut short, ending in the ellipsis character.
  const std::string cut = "Write a long answer about this folder: what each file holds, how the parts fit t\u2026";
  // The same cut title must show in the header, in the session list and in what is kept.
  for (const char* where : {"head", "listed", "kept"}) EXPECT_EQ(title[where], cut) << where << ": a cut title ends in \u2026";

  Json follow = check(program, "follow");
  EXPECT_EQ(follow["followed"], true) << "a long answer is followed to its end";
  EXPECT_EQ(follow["jumpWhileUp"], true) << "Jump to latest shows while the person is up: " << follow;
  EXPECT_EQ(follow["jumpBrings"], true) << "Jump to latest goes back to the end and hides";
  EXPECT_EQ(follow["endedAfterAnswer"], true) << "a follow-up whose start is answered after its end is shown ended";
  EXPECT_EQ(follow["newTurnAtEnd"], true) << "the person's new turn goes to the end";
  EXPECT_EQ(follow["openedAtEnd"], true) << "another session opens at its end";
  // Once a session has opened at its end, the Jump to latest button stays hidden.
  EXPECT_EQ(follow["jumpAfterOpen"], false);

  Json stopped = check(program, "stopped-step");
  // Run 3 of Codex hangs inside its command step; after the stop, only the single stopped mark is
  // left and no step is still shown as running.
  EXPECT_EQ(texts(stopped["marks"]), std::vector<std::string>{"■ stopped"}) << "no step keeps running under Stopped.";
  EXPECT_EQ(stopped["stoppedMarks"], 1);

  Json allow = check(program, "allow-switch");
  EXPECT_EQ(allow["claude"], (Json{{"shown", true}, {"checked", false}, {"disabled", false}}))
      << "nothing is allowed by default";
  EXPECT_NE(allow["claudeNote"].get<std::string>().find("Claude Code"), std::string::npos) << allow;
  EXPECT_EQ(allow["codex"]["disabled"], true) << "Codex runs in its own sandbox either way";
  EXPECT_NE(allow["codexNote"].get<std::string>().find("sandbox"), std::string::npos) << allow;
  EXPECT_EQ(allow["plan"]["shown"], false) << "plan mode runs no commands";
  EXPECT_EQ(allow["rememberedForFolder"], true);
  EXPECT_EQ(allow["otherFolder"], false);
  // Turn 1 ran with the allow switch on, so Bash comes after the five tools that are always given.
  EXPECT_EQ(split(claude_allowed_tools(1), ','), (std::vector<std::string>{"Read", "Glob", "Grep", "LS", "TodoWrite", "Bash"}))
      << "the switch reached session_start as allow_all";

  Json rule = check(program, "allow-rule");
  EXPECT_EQ(rule["refused"], (Json{{"text", "⊘ Not allowed: Bash"}, {"command", "npm test"}, {"allow", "Allow in this session"}}));
  EXPECT_EQ(rule["rowAfter"], "npm test") << "the refused row sits right after its declined step, before the answer";
  EXPECT_EQ(rule["rules"], Json::array({"Bash(npm test)"})) << "the session shows what it allows";
  EXPECT_EQ(rule["again"], "Run npm test") << "the refused turn was sent again";
  EXPECT_EQ(rule["rulesAfterDrop"], Json::array());
  EXPECT_EQ(rule["allowAgain"], true) << "a dropped rule can be allowed again";
  const std::string base = "Read,Glob,Grep,LS,TodoWrite";
  // Turn 2 is the refused run, turn 3 is the re-send once "npm test" was allowed, and turn 4
  // follows the dropped rule; all three keep only the base tools, and the allowed rule reaches
  // turn 3 through --settings instead.
  EXPECT_EQ(claude_allowed_tools(2), base) << "nothing allowed before the person says so";
  EXPECT_EQ(claude_allowed_tools(3), base);
  EXPECT_EQ(claude_allowed_rules(3), Json::array({"Bash(npm test)"})) << "the allowed rule reached session_start";
  EXPECT_EQ(claude_allowed_tools(4), base);
  EXPECT_EQ(claude_allowed_rules(4), Json()) << "a dropped rule goes with no later turn";

  Json session = check(program, "allow-session");
  // The compound command matches no single rule, so the offer widens to every command in the
  // session.
  EXPECT_EQ(session["refused"], (Json{{"command", "npm run build && npm test"},
                                      {"note", "No rule allows just this command."},
                                      {"allow", "Allow all commands in this session"}}));
  EXPECT_EQ(session["rules"], Json::array({"Bash"}));
  EXPECT_EQ(session["allowed"], "Allowed in this session.");
  // Turn 5 is the refused compound run with no rules; turn 6 is the next turn, which carries the
  // plain Bash rule.
  EXPECT_EQ(claude_allowed_rules(5), Json());
  EXPECT_EQ(claude_allowed_rules(6), Json::array({"Bash"})) << "every command allowed for the session's next turn";

  // Sent while the answered turn's agent was still ending: waiting, then started by itself
  // (Claude Code; a Codex turn takes over at once).
  Json follow_up = check(program, "follow-up-waits");
  EXPECT_EQ(follow_up["sendAtAnswer"], true) << "the composer works once the turn has answered";
  EXPECT_EQ(follow_up["shownWaiting"], true);
  EXPECT_EQ(follow_up["answers"], (Json{"Answered.", "Short."}));
  EXPECT_EQ(follow_up["error"], "");
  // Runs 9 and 10: the plan run lingers after its ExitPlanMode denial, and approving the plan
  // starts the build turn once the agent has ended.
  Json approval = check(program, "approval-waits");
  EXPECT_EQ(approval["shownWaiting"], true);
  EXPECT_EQ(approval["answers"], Json::array({"Ran it."})) << "Approve plan started the build turn";
  // Stopped while it waited: it never starts, and what was typed stays.
  Json given_up = check(program, "stop-while-waiting");
  EXPECT_EQ(given_up["error"], "Stopped before it started.");
  EXPECT_EQ(given_up["kept"], "Never runs");
  EXPECT_EQ(given_up["editable"], true);
  EXPECT_EQ(given_up["send"], true);
  EXPECT_EQ(given_up["waiting"], false);
  EXPECT_EQ(given_up["bubbles"], Json::array({"Answer and linger"}));
  // The count of Claude Code runs stays at the eleven scripted ones, so the stopped send never
  // started a twelfth.
  EXPECT_EQ(read_file(bin / "claude.turns"), "11") << "no agent was started for the stopped send";

  // A send that cannot start keeps its text where it was typed, with the error beside it.
  for (const char* where : {"home", "conversation"}) {
    Json failed = check(program, std::string(where) + "-send-fails");
    EXPECT_EQ(failed["shown"], where == std::string("home") ? "Home" : "Conversation") << "the person stays where they typed";
    EXPECT_EQ(failed["kept"], where == std::string("home") ? "Fix the build" : "Fix it here");
    EXPECT_NE(failed.value("error", "").find("model name"), std::string::npos) << failed;
  }

  // The done step comes before the window closes, and the program must then exit with status 0
  // within 60 seconds.
  check(program, "done");
  x.close(*window);
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
}

// The desktop's file chooser portal on the session bus, as a sandboxed or
// portal-using desktop has it (the program runs with GTK_USE_PORTAL=1): it
// answers each request with `folder`, as a person who chose it there, and
// keeps what it was asked.
class FolderChooserPortal {
 public:
  // One OpenFile call as received: its title and whether the directory option was set.
  struct Request {
    std::string title;
    bool directory = false;
  };

  // The constructor blocks until the portal thread has tried to take the bus name, so owned() is
  // settled once construction returns; `ready` lives on this stack frame, and the thread stops
  // using it after set_value.
  explicit FolderChooserPortal(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::promise<bool> ready;
    auto owned = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    owned_ = owned.get();
  }
  // stop_ is set before the wakeup so that the blocking iteration in serve returns, sees stop_ and
  // leaves its loop; the join then waits for serve's cleanup. context_ was set before the
  // constructor returned.
  ~FolderChooserPortal() {
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
  }
  // Whether the portal's name was free to take.
  bool owned() const { return owned_; }
  // Returns a copy taken under the lock, because on_call appends to the list on the portal thread.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Introspection for one method, OpenFile, which takes two strings and an options dictionary and
  // returns a request object path, plus a read-only version property.
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.portal.FileChooser'>"
      "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<property name='version' type='u' access='read'/></interface></node>";

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                               gpointer) {
    // Every property read gets this value, whatever property name is asked for.
    return g_variant_new_uint32(3);  // the first version that chooses folders
  }

  // Answers with the request's handle, then gives the choice as the handle's Response.
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // Every method call on the object is handled as OpenFile; the first string argument is skipped
    // and the second is taken as the title.
    auto* self = static_cast<FolderChooserPortal*>(data);
    // If the options have no handle_token, the token "t" is used.
    const gchar *title = nullptr, *token = "t";
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&s&s@a{sv})", nullptr, &title, &options);
    gboolean directory = FALSE;
    g_variant_lookup(options, "directory", "b", &directory);
    g_variant_lookup(options, "handle_token", "&s", &token);
    // The handle path is built from the caller's unique bus name: ":1.42" loses its leading ':'
    // and its dots become '_', giving .../request/1_42/<token>.
    std::string caller = std::string(sender).substr(1);
    std::ranges::replace(caller, '.', '_');
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + caller + "/" + token;
    // The handle is built before options is released, because token points into options; title
    // points into parameters and is copied into requests_ before the invocation is answered.
    g_variant_unref(options);
    {
      std::lock_guard lock(self->mutex_);
      self->requests_.push_back({title, directory != FALSE});
    }
    // The method replies with the handle first, and the Response on that handle is emitted after
    // it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    GFile* chosen = g_file_new_for_path(self->folder_.c_str());
    char* uri = g_file_get_uri(chosen);
    const gchar* uris[] = {uri, nullptr};
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    // The signal goes only to the caller, with response code 0 and a uris list holding the single
    // file URI of folder_.
    g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", 0u, &results), nullptr);
    g_free(uri);
    g_object_unref(chosen);
  }

  // Runs on the portal thread: the new context is made the thread default, so the exported
  // object's calls are dispatched by this thread's loop.
  void serve(std::promise<bool>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool owned = false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    if (bus) {
      // The vtable is static because registration keeps a pointer to it.
      static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // 4: do not queue; 1: became its owner.
      if (GVariant* reply = g_dbus_connection_call_sync(
              bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;
        g_variant_unref(reply);
      }
    }
    // ready is set even when no session bus was reached, in which case owned is false, so the
    // constructor always gets an answer.
    ready.set_value(owned);
    while (!stop_) g_main_context_iteration(context_, TRUE);
    if (bus) {
      // The flush pushes out any queued signals before the connection is released.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // The folder every request is answered with.
  std::filesystem::path folder_;
  std::thread thread_;
  // Created and owned by the portal thread; the destructor uses it only to wake that thread.
  GMainContext* context_ = nullptr;
  // Written by the test thread and read by the portal loop, which is why it is atomic.
  std::atomic<bool> stop_ = false;
  bool owned_ = false;
  // Guards requests_, which on_call fills and requests() copies.
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// Two Claude Code sessions: S2 answered, S1 answered with its agent still
// ending when its follow-up is sent.
class ConversationDrafts : public Conversation {
 protected:
  // After the base setup, Claude turns 1 to 3 are given the Short, AnswersAndLingers and Short
  // scripts, and scenario.txt selects the drafts scenario.
  void SetUp() override {
    Conversation::SetUp();
    int turn = 0;
    // The comma operator increments turn before agent_turn runs, so the three scripts go to turns
    // 1, 2 and 3.
    for (const char* lines : {kClaudeShort, kClaudeAnswersAndLingers, kClaudeShort})
      ++turn, agent_turn("claude", turn, replace_all(claude_turn(turn, lines), "BIN", bin.string()));
    write_file(work / "scenario.txt", "drafts\n");
  }
};

TEST_F(ConversationDrafts, EachSessionKeepsItsOwnDraftAndWaitingSendAcrossSwitchesAndAReload) {
  Display x;
  Program program(home);
  auto window = x.wait_window(program.pid());
  ASSERT_TRUE(window) << window.error() << "\n" << program.output();

  // Each step is checked, a screenshot is saved under conversation-<step>, and then F8 is pressed
  // before the next step.
  for (const char* shot : {"drafts-s1-waiting", "drafts-s2-typed"}) {
    check(program, shot);
    x.screenshot(*window, std::string("conversation-") + shot);
    x.press(*window, {"F8"});
  }
  Json seen = check(program, "drafts-waiting");
  // A waiting send keeps its text, cannot be edited or resent, and shows no error; an idle
  // composer is empty and open.
  const Json waiting = {{"text", "Follow-up for S1"}, {"editable", false}, {"send", false}, {"waiting", true}, {"error", ""}};
  const Json idle = {{"text", ""}, {"editable", true}, {"send", true}, {"waiting", false}, {"error", ""}};
  EXPECT_EQ(seen["inS1"], waiting) << "S1's send waits for its agent to end";
  EXPECT_EQ(seen["inS2"], idle) << "S1's waiting prompt never shows in S2";
  // The expected state for S2 is the idle composer holding only its typed text.
  Json typed = idle;
  typed["text"] = "Typed for S2";
  EXPECT_EQ(seen["afterS1Ran"], typed) << "S1's send starting left S2's text alone";
  EXPECT_EQ(seen["s2Again"], typed) << "S2's text is still there after going back and forth";
  EXPECT_EQ(seen["backInS1"]["text"], "") << "S1's sent follow-up left its composer";
  EXPECT_EQ(seen["backInS1"]["bubbles"], Json::array({"Answer and linger", "Follow-up for S1"}));

  check(program, "drafts-typed");
  // After the reload, the drafts typed on Home and in a new session are both still there.
  Json reloaded = check(program, "drafts-reloaded");
  EXPECT_EQ(reloaded["home"], "Home draft");
  EXPECT_EQ(reloaded["newSession"], "New session draft");
  x.close(*window);
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
}

class ConversationWithoutFolder : public FrontEndScenario {
 protected:
  // Clearing the folders leaves the program with no working folder at start.
  void adjust_settings(Settings& settings) override { settings.folders.clear(); }
};

TEST_F(ConversationWithoutFolder, ASendKeepsItsTextAndSaysToAddAFolderUntilOneIsAdded) {
  // The canonical path is used so it can be compared with the folder the page reports after the
  // choice.
  const auto spare = std::filesystem::canonical(home.root() / "spare");
  FolderChooserPortal portal(spare);
  // Unless this portal holds the name, the folder chooser would not be answered by this test's
  // portal.
  ASSERT_TRUE(portal.owned()) << "another portal holds the session bus's name";
  Display x;
  // GTK_USE_PORTAL=1 makes GTK open its file chooser through the portal on the session bus.
  Program program(home, {}, {"GTK_USE_PORTAL=1"});
  auto window = x.wait_window(program.pid());
  ASSERT_TRUE(window) << window.error() << "\n" << program.output();

  Json missing = check(program, "no-folder");
  for (const char* where : {"home", "conversation"}) {
    EXPECT_EQ(missing[where]["error"], "Add a working folder first.") << missing;
    EXPECT_EQ(missing[where]["kept"], where == std::string("home") ? "Start here" : "Start there");
  }

  // Add folder… on the page, the folder chosen in the desktop's picker.
  Json added = check(program, "folder-added");
  const auto asked = portal.requests();
  // Exactly one chooser request is expected, asking for a folder with this title.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Choose a working folder");
  EXPECT_TRUE(asked[0].directory) << "the picker was asked for a folder";
  EXPECT_EQ(added["folder"], spare.string()) << added;
  for (const char* where : {"home", "conversation"}) {
    EXPECT_EQ(added[where]["error"], "") << "the error went with its cause: " << added;
    EXPECT_EQ(added[where]["kept"], where == std::string("home") ? "Start here" : "Start there");
  }

  check(program, "done");
  x.close(*window);
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
}

class ConversationWithoutClaude : public FrontEndScenario {
 protected:
  // The claude program is removed so the page starts with Claude Code missing; turn 1 is scripted
  // for the run after install_agent puts it back.
  void SetUp() override {
    FrontEndScenario::SetUp();
    std::filesystem::remove(bin / "claude");
    agent_turn("claude", 1, replace_all(claude_turn(1, kClaudeShort), "BIN", bin.string()));
  }
};

TEST_F(ConversationWithoutClaude, SendWaitsForTheAgentAndSaysWhyUntilCheckAgainFindsIt) {
  Display x;
  Program program(home);
  auto window = x.wait_window(program.pid());
  ASSERT_TRUE(window) << window.error() << "\n" << program.output();

  Json missing = check(program, "claude-missing");
  // std::map walks its keys in order, so "conversation" is checked before "home".
  const std::map<std::string, std::string> typed = {{"home", "Start on Home"}, {"conversation", "Start here"}};
  for (const auto& [where, text] : typed) {
    EXPECT_EQ(missing[where]["enabled"], false) << where << ": Send is off while Claude Code is not installed";
    EXPECT_EQ(missing[where]["why"], "Send needs Claude Code installed") << where << ": the reason beside Send";
    EXPECT_EQ(missing[where]["missing"], true) << where << ": the install line shows under the bar";
    EXPECT_EQ(missing[where]["error"], "") << where << ": nothing was sent to fail";
    EXPECT_EQ(missing[where]["kept"], text) << where;
  }
  EXPECT_EQ(missing["started"], Json::array()) << "neither Enter nor a click started a session";
  // Claude Code is put back, and F8 is pressed before the claude-found check.
  install_agent("claude");
  x.press(*window, {"F8"});
  Json found = check(program, "claude-found");
  for (const char* where : {"home", "conversation"}) {
    EXPECT_EQ(found[where]["enabled"], true) << where << ": Check again on Home turned Send on everywhere";
    EXPECT_EQ(found[where]["why"], "") << where;
    EXPECT_EQ(found[where]["missing"], false) << where;
  }
  EXPECT_EQ(found["conversation"]["kept"], "Start here");
  // Only Home's queued Enter started a session once Send came back on; the conversation's text
  // stays unsent.
  EXPECT_EQ(found["started"], Json::array({"Start on Home"})) << "Enter on Home started its session";
  check(program, "done");
  x.close(*window);
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
}

// A Claude Code conversation whose turn the person stops while its answer
// streams: Claude Code writes neither the streamed text nor the stop to its
// transcript, and the conversation reopened after a restart shows both.
class ConversationReopened : public FrontEndScenario {
 protected:
  // One session id is shared by the transcript's file name, its lines and the streamed events.
  static constexpr const char* kId = "6a1e0c52-7f3d-4b8e-9c21-0d4b5e6f7a80";
  void SetUp() override {
    FrontEndScenario::SetUp();
    // The transcript sits under the home's .claude/projects, in the project folder named for the
    // working folder, as <id>.jsonl.
    const auto transcript = home.root() / ".claude" / "projects" / claude_project_dir_name(folder()) / (std::string(kId) + ".jsonl");
    // Builds one transcript line: the event type, uuid, timestamp, session id, working folder and
    // message, followed by a newline.
    auto line = [&](const std::string& type, const std::string& uuid, const Json& message) {
      return Json{{"type", type}, {"uuid", uuid}, {"timestamp", "2026-12-14T21:28:57.892Z"}, {"sessionId", kId},
                  {"cwd", folder()}, {"message", message}}.dump() + "\n";
    };
    // Before the run, the transcript holds the first prompt and its planned answer.
    write_file(transcript, line("user", "u1", {{"role", "user"}, {"content", "Add a dark mode"}}) +
                               line("assistant", "a1", {{"id", "msg_1"}, {"role", "assistant"},
                                                        {"content", Json::array({{{"type", "text"}, {"text", "Plan: a theme toggle."}}})}}));
    // Claude Code writes the next prompt as its turn begins.
    write_file(bin / "next-prompt.jsonl", line("user", "u2", {{"role", "user"}, {"content", "Go ahead"}}));
    // Wraps one streaming event as an out line of a stream_event tagged with the session id.
    auto stream = [](const Json& event) {
      return "out " + Json{{"type", "stream_event"}, {"event", event}, {"session_id", kId}}.dump() + "\n";
    };
    auto text_delta = [&](const std::string& text) {
      return stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
    };
    // The run first appends the next prompt to the transcript and touches `appended`, waits for
    // that file so the append has finished before init, then streams a message start and two text
    // deltas and hangs; with no message end or result, the only answer text is "Adding the " +
    // "toggle now" = "Adding the toggle now".
    agent_turn("claude", 1,
               "spawn cat " + (bin / "next-prompt.jsonl").string() + " >> " + transcript.string() + " && touch " +
                   (bin / "appended").string() + "\nwaitfor " + (bin / "appended").string() + "\n" +
                   "out " + Json{{"type", "system"}, {"subtype", "init"}, {"session_id", kId}, {"model", "claude-test"}, {"cwd", folder()}}.dump() + "\n" +
                   stream({{"type", "message_start"}, {"message", {{"id", "msg_stopped"}}}}) + text_delta("Adding the ") +
                   text_delta("toggle now") + "hang\n");
  }
  // Runs the program through the page's `scenario` to its end.
  Json run(const std::string& scenario, const std::string& report) {
    // The scenario file is written before the program starts; if no window appears, an empty
    // object is returned so the EXPECTs that follow fail instead of reading a missing report.
    write_file(work / "scenario.txt", scenario + "\n");
    Display x;
    Program program(home);
    auto window = x.wait_window(program.pid());
    EXPECT_TRUE(window) << window.error() << "\n" << program.output();
    if (!window) return Json::object();
    Json seen = check(program, report);
    x.close(*window);
    EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
    return seen;
  }
};

TEST_F(ConversationReopened, AStoppedClaudeTurnReopensWithItsTextAndOneStoppedMark) {
  // Both runs share one home: the first stops the streaming turn live, and the second starts
  // afresh and reloads the conversation from its transcript.
  Json live = run("reopen-stop", "stopped-claude");
  EXPECT_EQ(live["answer"], "Adding the toggle now");
  EXPECT_EQ(live["stoppedMarks"], 1);

  Json reopened = run("reopen-load", "reopened-claude");
  // Both prompts come from the transcript, the second one appended by the stopped run itself.
  EXPECT_EQ(reopened["prompts"], Json::array({"Add a dark mode", "Go ahead"}));
  EXPECT_EQ(reopened["answers"], Json::array({"Plan: a theme toggle.", "Adding the toggle now"}))
      << "the streamed text the person saw comes back";
  EXPECT_EQ(reopened["stoppedMarks"], 1) << "one stopped mark, where the turn was stopped";
  EXPECT_EQ(reopened["lastIsStop"], true) << reopened;
}

}  // namespace
}  // namespace vorn::e2e
