// The views a person uses beside the conversation, in the real window: an
// assistant's live events read as a conversation with no JSON unless the
// developer switch is on, every form control is named, a skip link leads
// past the sidebar, and the smallest window keeps things apart and in reach.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "frontend_fixture.hpp"

namespace vorn::e2e {
namespace {

std::string sse(const std::string& name, const std::string& data) {
  return (name.empty() ? "" : "event: " + name + "\n") + "data: " + data + "\n\n";
}

using PersonViews = FrontEndScenario;

TEST_F(PersonViews, AssistantFormsSkipLinkAndTheSmallestWindow) {
  server.on("POST", "/api/portal/login", {test::FakeVornServer::reply(200, test::FakeVornServer::issued_tokens("tok-1", "ref-1"))});
  server.on("GET", "/api/portal/me", {test::FakeVornServer::reply(200, {{"name", "Ana"}, {"email", "ana@example.com"}})});
  // An assistant's events as the server sends them: a greeting, words in
  // markdown streamed in two parts, a tool call and its result, an approval.
  server.on("GET", "/api/portal/agents/a1/proxy/events",
            std::vector<test::CannedStream>{{200,
                                             {{0ms, sse("hello", "{}")},
                                              {0ms, sse("", R"({"id":"m1","role":"assistant","text":"Looking at **the weather**"})")},
                                              {0ms, sse("delta", R"({"id":"m1","text":" for Friday."})")},
                                              {0ms, sse("tool_call", R"({"id":"c1","name":"web_search","status":"running","input":{"query":"Friday weather"}})")},
                                              {0ms, sse("tool_result", R"({"id":"c1","status":"completed","output":"Sunny, 21 degrees"})")},
                                              {0ms, sse("approval_request", R"({"id":"ap1","title":"Send the picnic invitation","description":"To **Ana and Ben**","actions":["approve","deny"]})")}},
                                             true}});
  Display x;
  Program program(home);
  auto window = x.wait_window(program.pid());
  ASSERT_TRUE(window) << window.error() << "\n" << program.output();

  Json assistant = check(program, "assistant");
  const std::string text = assistant.value("text", "");
  EXPECT_NE(text.find("Looking at the weather for Friday."), std::string::npos) << text;
  EXPECT_EQ(assistant["strong"], Json::array({"the weather"})) << "the words are markdown";
  EXPECT_EQ(assistant["messages"], 1) << "the streamed part joins its message";
  EXPECT_EQ(assistant["tool"], (Json{{"name", "Web search"}, {"state", "done"}, {"count", 1}})) << "the result updates its call";
  EXPECT_NE(assistant["approval"].value("title", "").find("Send the picnic invitation"), std::string::npos) << assistant;
  EXPECT_EQ(assistant["approval"]["action"], Json::array({"Answer in Vorn…"}));
  EXPECT_EQ(assistant["state"], "Following live");
  EXPECT_EQ(assistant["bottom"], "") << "the follow state is said once, beside the buttons";
  for (const char* machine : {"tool_call", "approval_request", "\"kind\"", "{"})
    EXPECT_EQ(text.find(machine), std::string::npos) << machine << " shown in:\n" << text;
  EXPECT_EQ(assistant["rawShown"], false);
  EXPECT_GE(assistant["rawWithSwitch"].get<int>(), 4) << "the developer switch shows each event's JSON";
  EXPECT_EQ(assistant["rawAfterOff"], 0);

  EXPECT_EQ(check(program, "labels")["unnamed"], Json::array());

  Json skip = check(program, "skip-link");
  EXPECT_EQ(skip["first"], "Skip to the view");
  EXPECT_EQ(skip["shownWhenFocused"], true);
  EXPECT_EQ(skip["landedOn"], "Home");
  EXPECT_EQ(skip["landedInView"], true);

  check(program, "tab-ready");
  x.press(*window, {"Tab"});
  Json tab = check(program, "tab-after-home");
  EXPECT_EQ(tab["left"], false) << tab;
  EXPECT_EQ(tab["control"], true) << "a Tab stop is something to use: " << tab;
  EXPECT_EQ(tab["ring"], true) << "the focus is seen where it lands: " << tab;

  check(program, "small-ready");
  XResizeWindow(x.get(), *window, 960, 620);
  XSync(x.get(), False);
  Json small = check(program, "small-window");
  EXPECT_EQ(small["conversationEndInSight"], true) << "the last answer stays in sight when the window shrinks";
  EXPECT_GE(small["sessionRows"].get<double>(), 5.0) << small;
  EXPECT_EQ(small["viewsInSight"], true) << "every view is reachable without scrolling the sidebar";
  EXPECT_GE(small["controls"].get<int>(), 5);
  EXPECT_EQ(small["touching"], 0) << small;
  EXPECT_EQ(small["clipped"], 0) << small;
  auto lefts = small["publishLefts"];
  ASSERT_GE(lefts.size(), 4u) << small;
  for (const auto& left : lefts) EXPECT_EQ(left, lefts[0]) << "Publish's fields start in one column: " << lefts;

  check(program, "done");
  x.close(*window);
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
}

// Every view at the largest and the smallest window the person is given, in
// the desktop's light and dark style: no placeholder is cut short and no
// control reaches past the view's edge; Home shows its agent choice whole and
// Send beside its reason; a new session's composer leaves the conversation
// its room, and the questions on quitting with kept text (and a running turn)
// keep their words apart from their answers, in one row with one destructive
// choice. With VORN_E2E_SHOTS set, each is kept as a picture for a person to
// look at.
class EveryView : public FrontEndScenario, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    FrontEndScenario::SetUp();
    write_file(work / "scenario.txt", "tour\n");
    // The turn running when the person quits, once at each size.
    for (int turn : {1, 2})
      agent_turn("codex", turn, R"(out {"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-00000000e00)" + std::to_string(turn) +
                                    R"("}
out {"type":"turn.started"}
hang
)");
  }
};

TEST_P(EveryView, AtBothSizesKeepsItsPlaceholdersAndControlsInSight) {
  server.on("POST", "/api/portal/login", {test::FakeVornServer::reply(200, test::FakeVornServer::issued_tokens("tok-1", "ref-1"))});
  server.on("GET", "/api/portal/me", {test::FakeVornServer::reply(200, {{"name", "Ana"}, {"email", "ana@example.com"}})});
  const std::string theme = GetParam();
  Display x;
  // GTK's own way of asking an application for its dark style.
  Program program(home, {}, theme == "dark" ? std::vector<std::string>{"GTK_THEME=Adwaita:dark"} : std::vector<std::string>{});
  auto window = x.wait_window(program.pid());
  ASSERT_TRUE(window) << window.error() << "\n" << program.output();

  const std::vector<std::string> stops = {"home", "conversation", "composer", "files", "preview", "publish", "portal", "settings",
                                          "settings-options", "settings-access", "portal-api", "assistant", "browser-live", "boxes",
                                          "app-state", "events", "kept-question", "quit-question"};
  for (const auto& [size, width, height] : {std::tuple{"large", 1600, 1000}, std::tuple{"small", 960, 620}}) {
    if (std::string(size) == "small") check(program, "tour-small-ready");
    XResizeWindow(x.get(), *window, width, height);
    XSync(x.get(), False);
    for (const auto& stop : stops) {
      const std::string name = std::string("tour-") + size + "-" + stop;
      if (stop == "kept-question" || stop == "quit-question") {
        check(program, std::string("tour-") + size + (stop == "kept-question" ? "-kept-ready" : "-quit-ready"));
        x.press(*window, {"Control_L", "q"});
      }
      Json seen = check(program, name);
      EXPECT_EQ(seen["dark"], theme == "dark") << name << ": the page follows the desktop's style";
      EXPECT_EQ(seen["cut"], Json::array()) << name << ": placeholders cut short";
      EXPECT_EQ(seen["pastTheEdge"], Json::array()) << name << ": controls past the view's edge";
      if (stop == "composer") {
        // The composer leaves the conversation most of the window, grows
        // with a longer prompt only so far, and keeps Send in sight.
        const Json& room = seen["composer"];
        const int lines = height >= 1000 ? 30 : 14;
        EXPECT_GE(room["empty"]["conversationLines"].get<int>(), lines) << name << ": " << room;
        EXPECT_GT(room["five"]["promptHeight"].get<int>(), room["empty"]["promptHeight"].get<int>()) << name << ": " << room;
        EXPECT_GE(room["long"]["conversationLines"].get<int>(), lines / 2) << name << ": " << room;
        for (const char* state : {"empty", "five", "long"}) {
          EXPECT_EQ(room[state]["sendInSight"], true) << name << " " << state << ": " << room;
          EXPECT_EQ(room[state]["inWindow"], true) << name << " " << state << ": " << room;
        }
      }
      if (stop == "home") {
        const Json& home = seen["home"];
        EXPECT_EQ(home["chosen"], "OpenCode (not installed)") << name;
        EXPECT_EQ(home["agentCut"], false) << name << ": the agent choice is cut: " << home;
        EXPECT_EQ(home["why"], "Send needs OpenCode installed") << name;
        EXPECT_EQ(home["sendBesideWhy"], true) << name << ": Send is away from its reason: " << home;
      }
      if (stop == "kept-question" || stop == "quit-question") {
        // As much room between the words and the answers as above the
        // words, never less than a line's spacing, and the question inside the window.
        const Json& asked = seen["question"];
        EXPECT_NE(asked.value("text", "").find("kept when the window stopped unexpectedly"), std::string::npos) << asked;
        EXPECT_GE(asked["between"].get<int>(), 16) << name << ": the words crowd the answers: " << asked;
        EXPECT_LE(std::abs(asked["between"].get<int>() - asked["above"].get<int>()), 6) << name << ": " << asked;
        EXPECT_LE(std::abs(asked["below"].get<int>() - asked["above"].get<int>()), 6) << name << ": " << asked;
        EXPECT_EQ(asked["inWindow"], true) << name << ": " << asked;
        EXPECT_EQ(asked["rows"], 1) << name << ": the answers wrap: " << asked;
        EXPECT_EQ(asked["destructive"], 1) << name << ": one choice loses work: " << asked;
        if (stop == "quit-question") {
          EXPECT_NE(asked.value("text", "").find("A turn is running in work"), std::string::npos) << asked;
          EXPECT_EQ(asked["labels"], Json::array({"Quit Without Saving", "Keep Working", "Save and Quit"})) << name;
        }
      }
      // What the page reported is on the screen: a drawn window, not a blank one.
      auto painted = program.wait_for([&] { return x.wait_painted(*window, 1s).has_value(); }, "a drawn page at rest");
      EXPECT_TRUE(painted) << name << ": the window shows no drawn page: " << painted.error();
      x.screenshot(*window, theme + "-" + size + "-" + stop);
      x.press(*window, {"F8"});
    }
  }
  check(program, "done");
  for (const Json& report : program.reports())
    EXPECT_NE(report.value("check", ""), "page-reloaded") << "the page's process ended on the way:\n" << program.output();
  x.close(*window);
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
}

INSTANTIATE_TEST_SUITE_P(Styles, EveryView, ::testing::Values("light", "dark"));

}  // namespace
}  // namespace vorn::e2e
