// The real program under Xvfb: its window, the command channel and its
// permission check, the live-page frame, events, and single-instance start.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "../support/escaping_processes.hpp"
#include "../support/tree_cgroups.hpp"
#include "harness.hpp"
#include "platform/process_tree.hpp"

namespace vorn::e2e {
namespace {

auto check(const std::string& name) {
  return [name](const Json& r) { return r.value("check", "") == name; };
}

auto event(const std::string& name) {
  return [name](const Json& r) { return r.value("event", "") == name; };
}

// One program per test, with its window up and its page's checks done.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program = std::make_unique<Program>(home);
    auto found = x.wait_window(program->pid());
    ASSERT_TRUE(found) << found.error() << "\n" << program->output();
    window = *found;
    ASSERT_TRUE(program->wait_report(check("done"))) << program->stopped_at() << "\n" << program->output();
  }

  Json report(const std::string& name) {
    auto r = program->wait_report(check(name), 1s);
    EXPECT_TRUE(r) << "no report " << name;
    return r.value_or(Json::object());
  }

  TestHome home;
  Display x;
  std::unique_ptr<Program> program;
  Window window = 0;
};

TEST_F(ProgramTest, WindowOpensAtItsSizeAndDrawsTheFrontEnd) {
  EXPECT_EQ(x.size(window), std::make_pair(1280, 820));
  // The page header (accent colour) spans the width under the menu bar, the
  // page background below it: the front end, not an empty web view, is drawn.
  // The page's checks may end before its first frame reaches the window.
  const auto header_found = [&] {
    for (int y = 0; y < 120; y += 2)
      if (x.pixel(window, 640, y) == 0x2f6fed) return true;
    return false;
  };
  auto header = program->wait_for(header_found, "the page header drawn");
  EXPECT_TRUE(header) << header.error();
  auto background = program->wait_for([&] { return x.pixel(window, 640, 600) == 0xf6f7f9u; }, "the page background drawn");
  EXPECT_TRUE(background) << background.error() << ": " << std::hex << x.pixel(window, 640, 600);
}

TEST_F(ProgramTest, TopFrameCallsReachTheDispatcher) {
  Json state = report("app_state")["answer"];
  ASSERT_EQ(state["ok"], true) << state;
  EXPECT_EQ(state["value"]["version"], "0.2.34");
  EXPECT_EQ(state["value"]["platform"], "linux");

  EXPECT_EQ(report("frame-live-on")["answer"], (Json{{"ok", true}, {"value", nullptr}}));
  // Argument errors come from the dispatcher, so the call passed the channel.
  Json bad = report("bad-args")["answer"];
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("invalid args `live` for command `page_frame_live`"))
      << bad;
}

TEST_F(ProgramTest, CallsOutsideTheGrantedKeysAreRefusedByTheChannel) {
  std::map<std::string, Json> refused;
  for (const auto& r : program->reports())
    if (r.value("check", "") == "refused") refused[r["cmd"]] = r["answer"];
  for (std::string cmd : {"no_such_command", "App_State", "plugin:event|emit", "plugin:opener|open_url",
                          "plugin:dialog|open"}) {
    ASSERT_TRUE(refused.contains(cmd)) << cmd;
    EXPECT_EQ(refused[cmd], (Json{{"ok", false}, {"error", "Command " + cmd + " not allowed by ACL"}}));
  }
}

TEST_F(ProgramTest, LivePageFrameLoadsOnlyWhenSwitchedOnAndCannotCallCommands) {
  EXPECT_EQ(report("frame-before-live")["ready"], false);
  EXPECT_EQ(report("frame-ready")["ready"], true);
  // The page inside the frame found no road to a command (1000 + one bit per open road).
  EXPECT_EQ(report("frame-attack")["height"], 1000);
  // Its forged "live: false" calls did not run: the frame still loads, and the
  // bridge answered no call that the page did not make.
  Json after = report("frame-after-attack");
  EXPECT_EQ(after["ready"], true);
  EXPECT_EQ(after["stray"], Json::array());
  EXPECT_EQ(report("frame-live-off")["answer"]["ok"], true);
}

TEST_F(ProgramTest, MenuShortcutsSendTheirIdToThePage) {
  x.press(window, {"Control_L", "3"});
  auto work = program->wait_report(event("menu"), 60s);
  ASSERT_TRUE(work) << program->output();
  EXPECT_EQ((*work)["payload"], "go:work");
  // Ctrl+6 is no shortcut: the next menu event is the one of Ctrl+K.
  x.press(window, {"Control_L", "6"});
  x.press(window, {"Control_L", "k"});
  auto menus = [&] {
    std::vector<Json> out;
    for (const auto& r : program->reports())
      if (r.value("event", "") == "menu") out.push_back(r["payload"]);
    return out;
  };
  ASSERT_TRUE(program->wait_report([](const Json& r) { return r.value("payload", Json()) == "search"; }, 60s));
  EXPECT_EQ(menus(), (std::vector<Json>{"go:work", "search"}));
}

TEST_F(ProgramTest, SecondLaunchWithDeepLinkReachesTheRunningInstance) {
  Exit second = run_to_end(home, {"vorn://chat/abc"});
  EXPECT_EQ(second.code, 0) << second.output;
  auto link = program->wait_report(event("deep-link"), 60s);
  ASSERT_TRUE(link) << program->output();
  EXPECT_EQ((*link)["payload"], (Json{{"section", "chat"}, {"id", "abc"}}));
  EXPECT_EQ(x.windows_of(program->pid()).size(), 1u);
}

TEST_F(ProgramTest, SecondLaunchWithoutDeepLinkOnlyBringsTheWindowForward) {
  x.unmap(window);
  ASSERT_FALSE(x.viewable(window));
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"https://example.com/chat"}, {"vorn://chat/abc", "vorn://today"}, {"vorn://nowhere/1"}}) {
    Exit second = run_to_end(home, args);
    EXPECT_EQ(second.code, 0) << second.output;
  }
  // The launches were handled in order; the last one had the window shown again.
  auto shown = program->wait_for([&] { return x.viewable(window); }, "the window shown again");
  EXPECT_TRUE(shown) << shown.error();
  // A marker launch whose link does arrive: everything before it arrived too.
  Exit marker = run_to_end(home, {"vorn://today"});
  EXPECT_EQ(marker.code, 0);
  auto link = program->wait_report(event("deep-link"));
  ASSERT_TRUE(link) << program->stopped_at();
  EXPECT_EQ((*link)["payload"], (Json{{"section", "today"}, {"id", nullptr}}));
  EXPECT_EQ(x.windows_of(program->pid()).size(), 1u);
}

TEST(ProgramStart, DeepLinkOfTheFirstLaunchReachesThePage) {
  TestHome home;
  Program program(home, {"vorn://chat/abc"});
  auto link = program.wait_report(event("deep-link"));
  ASSERT_TRUE(link) << program.stopped_at() << "\n" << program.output();
  EXPECT_EQ((*link)["payload"], (Json{{"section", "chat"}, {"id", "abc"}}));
}

// A process that has ended, or only waits to be collected by its parent.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ProgramExit, ClosingTheWindowEndsTheChildTreesItStarted) {
  TestHome home;
  const auto pids_file = home.root() / "pids";
  const auto escaped_file = home.root() / "escaped";
  // A shell with a child in its group, one that left the group for a session
  // of its own, one (also out of the group) named like a web engine helper,
  // and three that escape the tree altogether.
  const std::string out = pids_file.string();
  const std::string namesake = (home.root() / "WebKitNapper").string();
  const std::string command = "echo $$ > " + out + "; sleep 300 & echo $! >> " + out + "; setsid sleep 301 & echo $! >> " +
                              out + "; cp /bin/sleep " + namesake + "; setsid " + namesake + " 302 & echo $! >> " + out +
                              "; " + testing::escaping_processes_command(escaped_file) + "; wait";
  Program program(home, {}, {"VORN_E2E_CHILD=" + command});
  Display x;
  auto window = x.wait_window(program.pid());
  ASSERT_TRUE(window) << window.error() << "\n" << program.output();
  ASSERT_TRUE(program.wait_report([](const Json& r) { return r.contains("child"); }));

  std::vector<pid_t> pids;
  auto written = program.wait_for([&] {
    pids.clear();
    std::ifstream in(pids_file);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids.size() >= 4;
  }, "the child tree's pids");
  ASSERT_TRUE(written) << written.error();
  ASSERT_EQ(pids.size(), 4u);
  for (pid_t pid : pids) ASSERT_FALSE(ended(pid)) << pid;
  const auto escaped = testing::wait_escaped_pids(escaped_file);
  ASSERT_EQ(escaped.size(), 3u);

  x.close(*window);
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
  for (pid_t pid : pids) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!ended(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended(pid)) << pid;
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
  for (pid_t pid : escaped) {
    EXPECT_TRUE(testing::vanishes(pid)) << pid;
    if (testing::in_proc(pid)) ::kill(pid, SIGKILL);
  }
}

// Where each tree has a cgroup, even processes that cleared their
// environment (and the tree's marker with it) end with the program, and are
// collected by it before it ends.
TEST(ProgramExit, WithCgroupsClosingTheWindowEndsEvenWhatClearedItsEnvironment) {
  testing::TestTreeCgroups cgroups(false);  // handed to the program through its environment
  if (cgroups.folder().empty()) GTEST_SKIP() << cgroups.why_not;
  TestHome home;
  const auto escaped_file = home.root() / "escaped";
  const std::string command = testing::environment_clearing_escapes_command(escaped_file) + "; sleep 300";
  Program program(home, {}, {"VORN_E2E_CHILD=" + command, "VORN_E2E_TREE_CGROUP=" + cgroups.folder().string()});
  Display x;
  auto window = x.wait_window(program.pid());
  ASSERT_TRUE(window) << window.error() << "\n" << program.output();
  const auto escaped = testing::wait_escaped_pids(escaped_file);
  ASSERT_EQ(escaped.size(), 3u);
  EXPECT_EQ(cgroups.children().size(), 1u);

  x.close(*window);
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
  for (pid_t pid : escaped) {
    EXPECT_TRUE(testing::vanishes(pid)) << pid;
    if (testing::in_proc(pid)) ::kill(pid, SIGKILL);
  }
  EXPECT_EQ(cgroups.children(), std::vector<std::filesystem::path>{});
}

// The children of `parent` that have ended and wait to be collected.
std::vector<pid_t> zombie_children(pid_t parent) {
  std::vector<pid_t> out;
  for (const ProcEntry& entry : scan_proc())
    if (entry.ppid == parent && entry.state == 'Z') out.push_back(entry.pid);
  return out;
}

// What setup starts on its own (registering the link scheme) is collected:
// once started, the program has no ended child left uncollected.
TEST_F(ProgramTest, NoZombieIsLeftAfterStart) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!zombie_children(program->pid()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(zombie_children(program->pid()), std::vector<pid_t>{});
}

// A termination signal ends the program and its child trees even while a
// modal dialog runs a loop of its own.
TEST(ProgramExit, TerminationEndsTheProgramWhileADialogIsOpen) {
  TestHome home;
  const auto pid_file = home.root() / "pid";
  Program program(home, {}, {"VORN_E2E_MODAL=1", "VORN_E2E_CHILD=sleep 300 & echo $! > " + pid_file.string() + "; wait"});
  ASSERT_TRUE(program.wait_report([](const Json& r) { return r.contains("modal"); })) << program.stopped_at() << "\n"
                                                                                     << program.output();
  pid_t child = 0;
  auto written = program.wait_for([&] { return bool(std::ifstream(pid_file) >> child) && child > 0; }, "the child's pid");
  ASSERT_TRUE(written) << written.error();
  ASSERT_GT(child, 0);

  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!ended(child) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ended(child)) << child;
  if (!ended(child)) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace vorn::e2e
