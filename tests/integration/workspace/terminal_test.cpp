// The one-shot terminal with real child processes.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process_tree.hpp"
#include "support/escaping_processes.hpp"
#include "support/tree_cgroups.hpp"
#include "unit/workspace/workspace_fixture.hpp"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

class TerminalTest : public WorkspaceTest {
 protected:
  void TearDown() override { stop_all_terminals(*st->terminals); }

  std::string run(const std::string& command) {
    auto r = call("terminal_run", {{"folderId", kFolderId}, {"command", command}});
    EXPECT_TRUE(r.has_value() && r->is_string()) << (r ? r->dump() : r.error().message());
    return r && r->is_string() ? r->get<std::string>() : "";
  }

  // The terminal's events up to and including its exit, waiting for the exit.
  std::vector<Json> events_until_exit(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<Json> mine;
      for (const auto& e : sink->events()) {
        EXPECT_EQ(e.name, "terminal-event");
        if (e.payload["term_id"] == id) mine.push_back(e.payload);
      }
      if (!mine.empty() && mine.back()["type"] == "exit") return mine;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no exit event";
    return {};
  }

  static std::string joined(const std::vector<Json>& events, const std::string& stream) {
    std::string out;
    for (const auto& e : events)
      if (e["type"] == "output" && e["stream"] == stream) out += e["data"].get<std::string>();
    return out;
  }

  // Live processes whose working folder is the test's folder.
  std::vector<int> processes_in_folder() {
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* d = ::readdir(proc)) {
      int pid = std::atoi(d->d_name);
      if (pid <= 0) continue;
      std::error_code ec;
      auto cwd = fs::read_symlink(fs::path("/proc") / d->d_name / "cwd", ec);
      if (!ec && cwd == work) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
  }
};

TEST_F(TerminalTest, OutputOnEachStreamThenTheExitWithItsCode) {
  const std::string id = run("  echo \"$TERM $NO_COLOR $CI $PWD\"; echo oops >&2; exit 7  ");
  const auto events = events_until_exit(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(joined(events, "stdout"), "dumb 1 1 " + work.string() + "\n");
  EXPECT_EQ(joined(events, "stderr"), "oops\n");
  EXPECT_EQ(events.back(), (Json{{"type", "exit"}, {"term_id", id}, {"code", 7}, {"stopped", false}}));
  EXPECT_EQ(events.front().begin().key(), "type");
  EXPECT_EQ(call("terminal_stop", {{"termId", id}}), Json(false));
  EXPECT_TRUE(st->terminals->terminals.empty());
}

TEST_F(TerminalTest, LargeOutputArrivesInSeveralChunksAndSplitCharactersArriveWhole) {
  const std::string big = run("head -c 30000 /dev/zero | tr '\\0' x");
  const auto big_events = events_until_exit(big);
  EXPECT_EQ(joined(big_events, "stdout"), std::string(30000, 'x'));
  EXPECT_GE(big_events.size(), 5u);  // at most 8192 bytes a read
  EXPECT_EQ(big_events.back()["code"], 0);

  // The pause makes the two halves of "é" reach us in two reads.
  const std::string split = run("printf 'a\\303'; sleep 0.3; printf '\\251b'");
  const auto split_events = events_until_exit(split);
  EXPECT_EQ(joined(split_events, "stdout"), "a\xC3\xA9" "b");
}

TEST_F(TerminalTest, StopEndsTheWholeTreeEvenWithRedirectedOutput) {
  for (const char* command : {"sleep 1000 >/dev/null 2>&1 & sleep 1000", "exec >/dev/null 2>&1; sleep 1000"}) {
    SCOPED_TRACE(command);
    sink = std::make_shared<RecordingSink>();
    app.events = sink;
    make_dispatcher();
    const std::string id = run(command);
    // Both sleeps are running before the stop.
    const auto until = std::chrono::steady_clock::now() + 10s;
    const std::size_t expected = std::string_view(command).starts_with("exec") ? 1 : 2;
    while (processes_in_folder().size() < expected + 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);

    EXPECT_EQ(call("terminal_stop", {{"termId", id}}), Json(true));
    const auto events = events_until_exit(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (Json{{"type", "exit"}, {"term_id", id}, {"code", 1}, {"stopped", true}}));
    const auto gone_by = std::chrono::steady_clock::now() + 5s;
    while (!processes_in_folder().empty() && std::chrono::steady_clock::now() < gone_by)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(processes_in_folder(), std::vector<int>{});
    EXPECT_EQ(call("terminal_stop", {{"termId", id}}), Json(false));
  }
}

// Processes that double-fork, leave their session or change their group once
// their parent is gone come back to us as their subreaper and carry the
// tree's marker: the stop ends them and collects them.
TEST_F(TerminalTest, StopEndsProcessesThatEscapedTheTree) {
  ASSERT_TRUE(become_child_subreaper());
  const fs::path pids_file = root.path() / "escaped";
  const std::string id = run(escaping_processes_command(pids_file) + "; sleep 1000");
  const auto escaped = wait_escaped_pids(pids_file);
  ASSERT_EQ(escaped.size(), 3u);
  for (pid_t pid : escaped) EXPECT_EQ(::getpgid(pid), pid) << "each leads a group of its own";

  EXPECT_EQ(call("terminal_stop", {{"termId", id}}), Json(true));
  EXPECT_EQ(events_until_exit(id).back()["stopped"], true);
  for (pid_t pid : escaped) EXPECT_TRUE(vanishes(pid)) << pid;
}

// Where each tree has a cgroup, processes that also cleared their
// environment (and the tree's marker with it) end with the stop too, and are
// collected.
TEST_F(TerminalTest, WithCgroupsStopEndsProcessesThatClearedTheirEnvironment) {
  testing::TestTreeCgroups cgroups;
  if (cgroups.folder().empty()) GTEST_SKIP() << cgroups.why_not;
  ASSERT_TRUE(become_child_subreaper());
  const fs::path pids_file = root.path() / "escaped";
  const std::string id = run(environment_clearing_escapes_command(pids_file) + "; sleep 1000");
  const auto escaped = wait_escaped_pids(pids_file);
  ASSERT_EQ(escaped.size(), 3u);

  EXPECT_EQ(call("terminal_stop", {{"termId", id}}), Json(true));
  EXPECT_EQ(events_until_exit(id).back()["stopped"], true);
  for (pid_t pid : escaped) EXPECT_TRUE(vanishes(pid)) << pid;
}

TEST_F(TerminalTest, StopAllEndsEveryRunningTerminal) {
  const std::string a = run("sleep 1000");
  const std::string b = run("sleep 1000");
  stop_all_terminals(*st->terminals);
  EXPECT_EQ(events_until_exit(a).back()["stopped"], true);
  EXPECT_EQ(events_until_exit(b).back()["stopped"], true);
}

TEST_F(TerminalTest, RefusalsStartNothing) {
  EXPECT_EQ(error_of(call("terminal_run", {{"folderId", kFolderId}, {"command", " \t\xE2\x80\x83"}})), "type a command");
  EXPECT_EQ(error_of(call("terminal_run", {{"folderId", "nope"}, {"command", "true"}})),
            "that folder isn't in your list");
  EXPECT_EQ(error_of(call("terminal_run", {{"folderId", kFolderId}, {"command", "true"}}, "preview")),
            "not allowed from this window");
  EXPECT_EQ(error_of(call("terminal_stop", {{"termId", "x"}}, "preview")), "not allowed from this window");
  EXPECT_EQ(call("terminal_stop", {{"termId", "unknown"}}), Json(false));
  EXPECT_TRUE(st->terminals->terminals.empty());
  EXPECT_TRUE(sink->events().empty());

  // A command that does not exist is the shell's failure, not ours.
  const auto events = events_until_exit(run("no-such-command-here"));
  ASSERT_FALSE(events.empty());
  EXPECT_NE(joined(events, "stderr"), "");
  EXPECT_EQ(events.back()["code"], 127);

  // A command line that begins with "-" is a command to run, never options of the shell.
  const auto dashed = events_until_exit(run("-x no-such-command-here"));
  ASSERT_FALSE(dashed.empty());
  EXPECT_EQ(dashed.back()["code"], 127);
}

}  // namespace
}  // namespace vorn::testing
