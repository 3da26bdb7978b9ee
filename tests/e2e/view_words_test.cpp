// The words of the views a person reads beside their controls, in the real
// window: Boxes connects, says its state and keeps its HTTP console behind the
// developer switch; single sign-on, Publish, Portal and Preview say what happened, or
// why a control can't be used, next to it and never at the window's bottom;
// Settings and Home's picker say when the default agent is missing.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "frontend_fixture.hpp"

namespace vorn::e2e {
namespace {

using ViewWords = FrontEndScenario;

// The box's project id, cp_ and ten digits, which the id rule in "malformedWhy" accepts.
constexpr const char* kPid = "cp_0123456789";

// The system's shared data without any application, so no browser can open.
std::string data_dirs_without_browsers(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  // Each entry of /usr/share except "applications" is linked here, so no application entry exists
  // and opening a browser fails for sign-on, Portal and Preview.
  const fs::path shared = root / "shared";
  fs::create_directories(shared);
  std::error_code ec;
  // The error_code keeps a missing /usr/share or a failed link from throwing; such entries are
  // only skipped.
  for (const auto& entry : fs::directory_iterator("/usr/share", ec))
    if (entry.path().filename() != "applications") fs::create_directory_symlink(entry.path(), shared / entry.path().filename(), ec);
  // Given as an environment assignment, which Program adds to the program's environment.
  return "XDG_DATA_DIRS=" + shared.string();
}

TEST_F(ViewWords, BoxesSignOnPublishAndPreviewSayWhatHappenedBesideTheirControls) {
  // Login and "me" succeed, so the steps after sign-on run signed in as Ana.
  server.on("POST", "/api/portal/login", {test::FakeVornServer::reply(200, test::FakeVornServer::issued_tokens("tok-1", "ref-1"))});
  server.on("GET", "/api/portal/me", {test::FakeVornServer::reply(200, {{"name", "Ana"}, {"email", "ana@example.com"}})});
  // A box on this computer whose API is the fake server itself; another project the server doesn't know.
  server.on("POST", std::string("/api/portal/code/") + kPid + "/connect",
            {test::FakeVornServer::reply(200, {{"code_url", server.base_url() + "/"},
                                               {"preview_url", "http://127.0.0.1:9/"},
                                               {"preview_signin", "http://127.0.0.1:9/__vorn/auth?k=1"},
                                               {"token", "box-1"}})});
  // The other project is refused with 404, which the "boxes-refused" step shows as an error beside
  // Connect.
  server.on("POST", "/api/portal/code/cp_abcdef0123/connect", {test::FakeVornServer::reply(404, {{"error", "no such project"}})});
  // One session.updated event is sent at once; its title feeds "events" and the answer checked
  // under "boxes-connected".
  server.on("GET", "/api/event",
            std::vector<test::CannedStream>{{200, {{0ms, "data: {\"type\":\"session.updated\",\"title\":\"Fix the login\"}\n\n"}}, true}});
  server.on("GET", "/api/session", {test::FakeVornServer::reply(200, Json::array({{{"id", "s1"}, {"title", "Fix the login"}}}))});

  // The X display is used to wait for the program's window and, at the end, to close it.
  Display x;
  Program program(home, {}, {data_dirs_without_browsers(home.root())});
  auto window = x.wait_window(program.pid());
  ASSERT_TRUE(window) << window.error() << "\n" << program.output();

  // The sign-on buttons fail for want of a browser; the error must sit beside them and "bottom"
  // must list nothing at the window's bottom.
  Json sso = check(program, "single-sign-on");
  EXPECT_EQ(texts(sso["names"]),
            (std::vector<std::string>{"Sign in with Google", "Sign in with Microsoft", "Sign in with SAML single sign-on"}));
  EXPECT_EQ(texts(sso["accountProviders"]), (std::vector<std::string>{"Google", "Microsoft", "Slack"}));
  EXPECT_FALSE(sso.value("error", "").empty()) << "no browser: the failure is written beside the buttons";
  EXPECT_EQ(sso["isError"], true);
  EXPECT_EQ(sso["bottom"], Json::array());

  Json signedOut = check(program, "publish-signed-out");
  EXPECT_EQ(signedOut["disabled"], true);
  EXPECT_EQ(signedOut["why"], "Sign in to Vorn to publish.");

  // opencode is the chosen default but not installed, so the note names Claude Code and Home
  // starts with claude; an installed default or a person's own pick gets no note.
  Json agent = check(program, "default-agent");
  EXPECT_EQ(agent["chosen"], "opencode");
  EXPECT_EQ(agent["missing"], "OpenCode isn't installed: new sessions start with Claude Code.");
  EXPECT_EQ(agent["installed"], "") << "no note for an installed default";
  EXPECT_EQ(agent["firstInstalled"], "");
  // Asking again gives the same note, not a second or altered one.
  EXPECT_EQ(agent["again"], agent["missing"]);
  EXPECT_EQ(agent["homeAgent"], "claude") << "Home starts with the agent the note names";
  EXPECT_EQ(agent["home"], "The default agent, OpenCode, isn't installed") << "said beside Home's picker";
  EXPECT_EQ(agent["homeInstalledDefault"], "");
  EXPECT_EQ(agent["homeAgain"], agent["home"]);
  EXPECT_EQ(agent["homePicked"], "") << "the person's own pick needs no reason";

  // With no id typed, each control says why it can't be used and the HTTP console stays hidden
  // until the developer switch is on.
  Json empty = check(program, "boxes-empty");
  EXPECT_EQ(empty["console"], Json::array()) << "the HTTP console is a developer's tool";
  EXPECT_EQ(empty["consoleWithSwitch"], Json::array({"Method", "Path", "Body"}));
  EXPECT_EQ(empty["connectDisabled"], true);
  EXPECT_EQ(empty["connectWhy"], "Type a project's id to connect.");
  EXPECT_EQ(empty["state"], "Not connected.");
  EXPECT_EQ(empty["disconnectShown"], false);
  // These four controls must all be disabled while nothing is connected.
  for (const char* control : {"followDisabled", "terminalDisabled", "sendDisabled", "malformedDisabled"})
    EXPECT_EQ(empty[control], true) << control;
  EXPECT_EQ(empty["followWhy"], "Connect to a project first.");
  EXPECT_EQ(empty["malformedWhy"], "A project's id is cp_ and ten digits or letters a to f.");

  Json refused = check(program, "boxes-refused");
  EXPECT_EQ(refused["isError"], true);
  EXPECT_FALSE(refused.value("error", "").empty());
  EXPECT_EQ(refused["state"], "Not connected.");

  Json connected = check(program, "boxes-connected");
  // The refusal from the 404 must go once the refused id is no longer typed.
  EXPECT_EQ(connected["errorGoneWhenTyping"], true) << "the refusal goes when the id it was about does";
  EXPECT_EQ(connected["state"], std::string("Connected to the box of ") + kPid + ".");
  // The preview address is compared without the trailing slash the server sent.
  EXPECT_EQ(connected["preview"], "http://127.0.0.1:9");
  EXPECT_EQ(texts(connected["events"]), std::vector<std::string>{"Fix the login"});
  EXPECT_EQ(connected["stream"], "Following live");
  EXPECT_EQ(connected["followDisabled"], true) << "already following";
  // Opening the preview fails for want of a browser, and the error is kept next to the preview.
  EXPECT_EQ(connected["previewError"], "The browser couldn’t be opened.");
  EXPECT_NE(connected.value("answer", "").find("Fix the login"), std::string::npos) << connected;

  Json left = check(program, "boxes-disconnected");
  EXPECT_EQ(left["said"], std::string("Disconnected from ") + kPid + ".");
  EXPECT_EQ(left["state"], "Not connected.");
  EXPECT_EQ(left["stream"], "");
  EXPECT_EQ(left["followDisabled"], true);
  // After disconnecting, no Boxes status may sit at the window's bottom.
  EXPECT_EQ(left["bottom"], Json::array()) << "every Boxes status sits beside its control";

  Json publish = check(program, "publish-reason");
  // An empty name, a name breaking the rule and a good name each give their own disabled state and
  // reason.
  EXPECT_EQ(publish["emptyName"], (Json{{"disabled", true}, {"why", "Type the app's name to publish."}}));
  EXPECT_EQ(publish["badName"]["disabled"], true);
  EXPECT_EQ(publish["badName"]["why"], "The app's name takes lowercase letters, numbers and single dashes, up to 40.");
  EXPECT_EQ(publish["goodName"], (Json{{"disabled", false}, {"why", ""}}));

  Json portal = check(program, "portal-open");
  EXPECT_EQ(portal["isError"], true) << "no browser: " << portal;
  EXPECT_EQ(portal["bottom"], Json::array());

  Json files = check(program, "go-menu-files");
  // "route" shows the Go menu's Files item went to the portal; with no browser it reports an
  // error.
  EXPECT_EQ(files["route"], "portal") << "the Go menu's Files opens the portal's page, not the Files view";
  EXPECT_EQ(files["isError"], true) << files;

  Json preview = check(program, "preview-error");
  EXPECT_EQ(preview["idle"]["stopDisabled"], true);
  // Only the start of the reason is checked, so the rest of its wording may change.
  EXPECT_TRUE(preview["idle"].value("why", "").starts_with("No preview is running"))
      << "why Stop can't be used, under it: " << preview["idle"];
  EXPECT_FALSE(preview.value("error", "").empty());
  EXPECT_EQ(preview["bottom"], Json::array());

  // The last step; closing the window afterwards must end the program with exit code 0.
  check(program, "done");
  x.close(*window);
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
}

}  // namespace
}  // namespace vorn::e2e
