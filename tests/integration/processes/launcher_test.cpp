#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/child_env.hpp"
#include "platform/open_files.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "support/escaping_processes.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_cgroups.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::runs_sleep;
using testing::sleep_without_environment;

ProcessCommand helper(std::vector<std::string> args) {
  ProcessCommand command;
  command.program = PROC_HELPER;
  command.args = std::move(args);
  command.stdout_mode = StdioMode::pipe;
  return command;
}

Process spawn_ok(const ProcessCommand& command) {
  auto process = Process::spawn(command);
  if (!process) ADD_FAILURE() << process.error();
  return std::move(*process);
}

std::string read_to_end(Process& process, StdStream stream = StdStream::out) {
  std::string all;
  char buffer[4096];
  while (true) {
    auto n = process.read(stream, buffer);
    if (!n || *n == 0) return all;
    all.append(buffer, *n);
  }
}

std::string read_line(Process& process) {
  std::string line;
  char c;
  while (true) {
    auto n = process.read(StdStream::out, std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

std::vector<pid_t> parse_pids(const std::string& line) {
  std::vector<pid_t> pids;
  std::istringstream in(line);
  int pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

bool in_proc(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Orphans of the tree are re-parented to this test process (a subreaper), so
// once killed they can be collected here and vanish from /proc; a process
// that still runs can never be collected, so it stays visible.
void expect_gone(const std::vector<pid_t>& pids) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::set<pid_t> left(pids.begin(), pids.end());
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto it = left.begin(); it != left.end();) {
      ::waitpid(*it, nullptr, WNOHANG);
      it = in_proc(*it) ? std::next(it) : left.erase(it);
    }
    std::this_thread::sleep_for(5ms);
  }
  for (pid_t pid : left) ADD_FAILURE() << "process " << pid << " of the tree is still in /proc";
}

// Each test runs twice: started with the marker alone, and started inside a
// cgroup of the tree's own (skipped where none can be made).
class Launch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) return;
    cgroups.emplace();
    if (cgroups->folder().empty()) GTEST_SKIP() << cgroups->why_not;
  }
  std::optional<testing::TestTreeCgroups> cgroups;
};

std::string launch_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "InCgroup" : "Spawned"; }

class ProcessTree : public Launch {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Launch::SetUp();
  }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Starts the helper's tree and gives the child and its four descendants.
  std::pair<Process, std::vector<pid_t>> start_tree() {
    Process process = spawn_ok(helper({"tree"}));
    auto pids = parse_pids(read_line(process));
    EXPECT_EQ(pids.size(), 4u);
    for (pid_t pid : pids) EXPECT_TRUE(in_proc(pid)) << pid;
    return {std::move(process), pids};
  }
};

TEST_P(ProcessTree, KillEndsTheWholeTreeIncludingProcessesThatLeftTheGroup) {
  auto [process, descendants] = start_tree();
  pid_t child = process.pid();
  // One descendant leads a session of its own, so the child's group alone
  // would miss it and its child.
  int sessions_left = 0;
  for (pid_t pid : descendants) sessions_left += ::getsid(pid) == pid;
  EXPECT_EQ(sessions_left, 1);

  ASSERT_TRUE(kill_process_tree(process).has_value());
  EXPECT_EQ(process.exit_code(), 1);
  EXPECT_FALSE(in_proc(child));
  expect_gone(descendants);
}

TEST_P(ProcessTree, DroppingTheHandleEndsTheTree) {
  std::vector<pid_t> all;
  {
    auto [process, descendants] = start_tree();
    all = descendants;
    all.push_back(process.pid());
  }
  expect_gone(all);
}

TEST_P(ProcessTree, CollectedChildIsLeftAlone) {
  Process process = spawn_ok(helper({"exit", "4"}));
  EXPECT_EQ(process.wait(), 4);
  ASSERT_TRUE(kill_process_tree(process).has_value());
  EXPECT_EQ(process.exit_code(), 4);
}

// The pid a process wrote to `file`, once it is there (0 after ten seconds).
pid_t pid_once_written(const std::filesystem::path& file) {
  pid_t pid = 0;
  for (int i = 0; i < 1000 && pid == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream(file) >> pid;
  }
  return pid;
}

// A sleeper with an empty environment, left to us by a parent that ended
// (we are the subreaper).
pid_t adopted_with_empty_environment() {
  int pids[2];
  if (::pipe(pids) != 0) return 0;
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t sleeper = sleep_without_environment("1000");
    [[maybe_unused]] auto n = ::write(pids[1], &sleeper, sizeof sleeper);
    ::_exit(0);
  }
  ::close(pids[1]);
  pid_t sleeper = 0;
  if (::read(pids[0], &sleeper, sizeof sleeper) != sizeof sleeper) sleeper = 0;
  ::close(pids[0]);
  ::waitpid(parent, nullptr, 0);
  return sleeper;
}

ProcessCommand shell(const std::string& command) {
  ProcessCommand line;
  line.program = "/bin/sh";
  line.args = {"-c", command};
  return line;
}

// Escaped processes are re-parented to this test (our subreaper); ending the
// tree must end and collect them, since nothing else here waits for them.
TEST_P(ProcessTree, KillEndsAndCollectsProcessesThatEscapedTheTree) {
  testing::TempDir dir;
  Process process = spawn_ok(shell(testing::escaping_processes_command(dir.path() / "pids") + "; sleep 1000"));
  const auto escaped = testing::wait_escaped_pids(dir.path() / "pids");
  ASSERT_EQ(escaped.size(), 3u);
  for (pid_t pid : escaped) EXPECT_EQ(read_proc_stat(pid).value().ppid, ::getpid()) << "adopted by us";
  ASSERT_TRUE(kill_process_tree(process).has_value());
  EXPECT_EQ(process.exit_code(), 1);
  for (pid_t pid : escaped) EXPECT_TRUE(testing::vanishes(pid)) << pid;
}

// What a finished child left behind still belongs to its tree.
TEST_P(ProcessTree, KillAfterTheChildEndedStillEndsWhatItLeftBehind) {
  testing::TempDir dir;
  Process process = spawn_ok(shell("setsid -f sh -c 'echo $$ > " + (dir.path() / "pid").string() + "; exec sleep 1000'"));
  EXPECT_EQ(process.wait(), 0);
  const pid_t left = pid_once_written(dir.path() / "pid");
  ASSERT_GT(left, 0);
  ASSERT_TRUE(kill_process_tree(process).has_value());
  EXPECT_EQ(process.exit_code(), 0);
  EXPECT_TRUE(testing::vanishes(left));
}

// A process replaces its environment as it runs another program (exec); one
// caught in that moment still belongs to the tree it came from. Several run
// new programs all the time, so a scan meets that moment often.
TEST_P(ProcessTree, KillEndsWhatWasLeftBehindWhileItKeepsRunningNewPrograms) {
  testing::TempDir dir;
  const auto script = dir.path() / "again.sh";
  std::ofstream(script) << "[ -n \"$1\" ] && echo $$ > \"$1\"\nexec /bin/sh \"$0\"\n";
  constexpr int kLeft = 8;
  std::string command;
  for (int i = 0; i < kLeft; ++i)
    command += "setsid -f /bin/sh '" + script.string() + "' '" + (dir.path() / std::to_string(i)).string() + "'; ";
  Process process = spawn_ok(shell(command));
  EXPECT_EQ(process.wait(), 0);
  std::vector<pid_t> left;
  for (int i = 0; i < kLeft; ++i) left.push_back(pid_once_written(dir.path() / std::to_string(i)));
  ASSERT_THAT(left, ::testing::Each(::testing::Gt(0)));
  // And a child of ours from no tree at all, whose environment is empty.
  const pid_t stranger = adopted_with_empty_environment();
  ASSERT_GT(stranger, 0);
  ASSERT_TRUE(testing::eventually([&] { return read_proc_stat(stranger).value_or(ProcEntry{}).state == 'S'; }))
      << "the stranger sleeps";
  ASSERT_TRUE(kill_process_tree(process).has_value());
  for (pid_t pid : left) {
    EXPECT_TRUE(testing::vanishes(pid, 10s)) << "still running: " << pid;
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(testing::eventually([&] { return read_proc_stat(stranger).value_or(ProcEntry{}).state == 'S'; }))
      << "the stranger is left running, not stopped";
  ::kill(stranger, SIGKILL);
}

// The reaper collects what was left to us as it ends, whatever its
// environment, and never a child that someone else waits for: the
// launcher's own, or one in our own group (as GLib starts the web engine's
// helpers) while its waiter may still come.
TEST_P(ProcessTree, OrphanReaperCollectsOnlyWhatNoOneElseWaitsFor) {
  OrphanReaper reaper(20ms, 1h);
  testing::TempDir dir;
  Process leaver = spawn_ok(
      shell("setsid -f env -i /bin/sh -c 'echo $$ > " + (dir.path() / "pid").string() + "; exec /bin/sleep 0.5'"));
  EXPECT_EQ(leaver.wait(), 0);
  const pid_t adopted = pid_once_written(dir.path() / "pid");
  ASSERT_GT(adopted, 0);

  pid_t foreign = ::fork();
  if (foreign == 0) {
    std::this_thread::sleep_for(300ms);
    ::_exit(9);
  }
  Process launched = spawn_ok(helper({"exit", "4"}));
  EXPECT_TRUE(testing::vanishes(adopted));
  // Both exited long ago; their exits are still there for their own waiters.
  EXPECT_EQ(launched.wait(), 4);
  int status = 0;
  EXPECT_EQ(::waitpid(foreign, &status, 0), foreign);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
}

// A child of our own group that no one collects within the grace (GLib
// leaves the grandchild of a plain g_spawn_async so) is collected then.
TEST(Orphans, ALeftoverOfOurOwnGroupIsCollectedAfterTheGrace) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  for (int i = 0; i < 500 && read_proc_stat(child).value_or(ProcEntry{}).state != 'Z'; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(read_proc_stat(child).value_or(ProcEntry{}).state, 'Z');
  EXPECT_EQ(collect_orphans(1h), 0);
  EXPECT_TRUE(in_proc(child));
  EXPECT_EQ(collect_orphans(0ms), 1);
  EXPECT_FALSE(in_proc(child));
}

// Whether the process is stopped now ('T' by a signal, 't' by a tracer).
bool stopped(pid_t pid) {
  const char state = read_proc_stat(pid).value_or(ProcEntry{}).state;
  return state == 'T' || state == 't';
}

// Ends and collects children of ours that a test left running.
void end_children(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids)
    if (read_proc_stat(pid).value_or(ProcEntry{}).ppid == ::getpid()) ::kill(pid, SIGKILL);
  expect_gone(pids);
}

// A program that dies while it ends a tree (a crash, a kill at logout, a
// force quit) leaves nothing stopped: what it stopped of the tree dies with
// it, and a child outside the tree whose environment is empty, or another
// tree's child, was never stopped.
TEST(EndingTrees, AProgramThatDiesWhileEndingATreeLeavesNothingStopped) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Process ender = spawn_ok({.program = TREE_ENDER_HELPER, .stdout_mode = StdioMode::pipe});
  const auto pids = parse_pids(read_line(ender));
  ASSERT_EQ(pids.size(), 4u);
  const pid_t bare = pids[0], root = pids[1], tree_child = pids[2], other = pids[3];
  ASSERT_EQ(read_line(ender), "deciding");
  ::kill(ender.pid(), SIGKILL);
  EXPECT_EQ(ender.wait(), 128 + SIGKILL);
  // Its orphans are ours now (we are their subreaper).
  expect_gone({root});
  for (pid_t pid : {bare, tree_child, other}) EXPECT_FALSE(stopped(pid)) << pid;
  EXPECT_TRUE(runs_sleep(bare) && runs_sleep(other));
  end_children({bare, tree_child, other});
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Sessions end together when the program quits: ends at once each end their
// own tree and stop nothing outside it, neither a child of ours with an empty
// environment nor a child of another tree.
TEST(EndingTrees, EndsAtOnceEachEndTheirTreeAndStopNothingElse) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t bare = adopted_with_empty_environment();
  ASSERT_GT(bare, 0);
  Process other = spawn_ok({.program = "/bin/sleep", .args = {"1000"}});
  ASSERT_TRUE(testing::eventually([&] { return runs_sleep(bare) && runs_sleep(other.pid()); }));
  std::atomic<bool> stopped_midway = false;
  // Asked about the other tree's child, in the middle of an end.
  const auto belongs = [&](std::string_view) {
    if (stopped(bare) || stopped(other.pid())) stopped_midway = true;
    return false;
  };
  for (int pair = 0; pair < 10; ++pair) {
    SCOPED_TRACE(pair);
    // Trees whose first process has cleared its environment, as `env -i` does.
    Process first = spawn_ok({.program = "/usr/bin/env", .args = {"-i", "/bin/sleep", "1001"}});
    Process second = spawn_ok({.program = "/usr/bin/env", .args = {"-i", "/bin/sleep", "1002"}});
    ASSERT_TRUE(testing::eventually([&] { return runs_sleep(first.pid()) && runs_sleep(second.pid()); }));
    std::thread ending_first([&] { end_process_tree(first.pid(), belongs, 2s); });
    std::thread ending_second([&] { end_process_tree(second.pid(), belongs, 2s); });
    ending_first.join();
    ending_second.join();
    EXPECT_EQ(first.wait(60s), 128 + SIGKILL);
    EXPECT_EQ(second.wait(60s), 128 + SIGKILL);
  }
  EXPECT_FALSE(stopped_midway);
  EXPECT_FALSE(stopped(bare));
  EXPECT_FALSE(stopped(other.pid()));
  EXPECT_TRUE(runs_sleep(bare) && runs_sleep(other.pid()));
  end_children({bare});
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// With a cgroup for each tree nothing it starts can leave it: processes that
// cleared their environment (and the marker with it), and those that left
// their group or session, end with the tree whether its first process still
// runs or has ended; each is collected (no zombie is left) and the tree's
// cgroup is removed. The exit path ends a tree whose handle is still held.
TEST(CgroupTree, EveryEscapeEndsWithItsTreeAndNoZombieIsLeft) {
  testing::TestTreeCgroups cgroups;
  if (cgroups.folder().empty()) GTEST_SKIP() << cgroups.why_not;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  enum class Ending { stop_while_running, stop_after_it_ended, exit_path };
  for (Ending ending : {Ending::stop_while_running, Ending::stop_after_it_ended, Ending::exit_path}) {
    SCOPED_TRACE(static_cast<int>(ending));
    testing::TempDir dir;
    const std::string command = testing::escaping_processes_command(dir.path() / "a") + "; " +
                                testing::environment_clearing_escapes_command(dir.path() / "b") +
                                (ending == Ending::stop_after_it_ended ? "" : "; sleep 1000");
    Process process = spawn_ok(shell(command));
    auto escaped = testing::wait_escaped_pids(dir.path() / "a");
    const auto cleared = testing::wait_escaped_pids(dir.path() / "b");
    ASSERT_EQ(escaped.size(), 3u);
    ASSERT_EQ(cleared.size(), 3u);
    // One of them writes its pid before it clears its environment and execs.
    for (pid_t pid : cleared)
      EXPECT_TRUE(testing::eventually([pid] { return tree_marker_of(pid) == std::nullopt; })) << pid;
    escaped.insert(escaped.end(), cleared.begin(), cleared.end());
    ASSERT_EQ(cgroups.children().size(), 1u);
    for (pid_t pid : escaped) EXPECT_EQ(cgroup_of(pid), cgroups.children().front()) << pid;

    switch (ending) {
      case Ending::stop_while_running:
        ASSERT_TRUE(kill_process_tree(process).has_value());
        EXPECT_EQ(process.exit_code(), 1);
        break;
      case Ending::stop_after_it_ended:
        EXPECT_EQ(process.wait(), 0);
        ASSERT_TRUE(kill_process_tree(process).has_value());
        break;
      case Ending::exit_path:
        end_all_tree_cgroups(2s);
        EXPECT_EQ(process.wait(), 128 + SIGKILL);
        break;
    }
    for (pid_t pid : escaped) EXPECT_FALSE(in_proc(pid)) << pid << " is still there, or a zombie";
    EXPECT_EQ(cgroups.children(), std::vector<std::filesystem::path>{});
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A child that the launcher started in a cgroup and that has ended leaves its
// empty cgroup behind only until its handle goes.
TEST(CgroupTree, AnEmptyTreeCgroupGoesWithItsHandle) {
  testing::TestTreeCgroups cgroups;
  if (cgroups.folder().empty()) GTEST_SKIP() << cgroups.why_not;
  {
    Process process = spawn_ok(helper({"exit", "3"}));
    EXPECT_EQ(process.wait(), 3);
    EXPECT_EQ(cgroups.children().size(), 1u);
  }
  EXPECT_EQ(cgroups.children(), std::vector<std::filesystem::path>{});
}

TEST_P(Launch, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"exit", "0"}, 0},
      {{"exit", "7"}, 7},
      {{"raise", std::to_string(SIGTERM)}, 128 + SIGTERM},
      {{"raise", std::to_string(SIGKILL)}, 128 + SIGKILL},
      {{"raise", std::to_string(SIGSEGV)}, 128 + SIGSEGV},
  };
  for (const auto& c : cases) {
    Process process = spawn_ok(helper(c.args));
    EXPECT_EQ(process.wait(), c.code) << c.args[0] << " " << c.args[1];
  }
}

TEST_P(Launch, StopPlanStepsRunInOrder) {
  Process sleeper = spawn_ok(helper({"sleep"}));
  EXPECT_EQ(sleeper.wait(50ms), std::nullopt);
  EXPECT_EQ(sleeper.exit_code(), std::nullopt);
  // A wait that times out, then SIGTERM: ended by our stop, so code 1.
  auto stopped = sleeper.stop({StopStep{StopKind::wait, 20ms}, StopStep{StopKind::terminate, 5s}});
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, 1);

  Process quick = spawn_ok(helper({"exit", "3"}));
  auto waited = quick.stop({StopStep{StopKind::wait, 5s}, StopStep{StopKind::kill, {}}});
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, 3);  // ended on its own before the kill step

  Process stubborn = spawn_ok(helper({"sleep"}));
  auto still = stubborn.stop({StopStep{StopKind::wait, 10ms}});
  ASSERT_FALSE(still.has_value());
  EXPECT_EQ(still.error(), "the process is still running");
}

TEST_P(Launch, PipesCarryStdinToStdoutAndStderrSeparately) {
  ProcessCommand command = helper({"cat"});
  command.stdin_mode = StdioMode::pipe;
  command.stderr_mode = StdioMode::pipe;
  Process process = spawn_ok(command);
  ASSERT_TRUE(process.write_stdin("hello\nworld").has_value());
  process.close_stdin();
  EXPECT_EQ(process.fd(StdStream::in), -1);
  // The descriptor is poll-friendly: output shows up as readable.
  pollfd p{process.fd(StdStream::out), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(read_to_end(process), "hello\nworld");
  EXPECT_EQ(read_to_end(process, StdStream::err), "");
  EXPECT_EQ(process.wait(), 0);
}

// The test program ignores SIGPIPE as the program does: its main is the project's.
TEST_P(Launch, WritingToAChildThatClosedItsInputFailsWithoutEndingUs) {
  ProcessCommand command = helper({"exit", "0"});
  command.stdin_mode = StdioMode::pipe;
  Process process = spawn_ok(command);
  EXPECT_EQ(process.wait(), 0);
  auto written = process.write_stdin(std::string(1 << 16, 'x'));
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error(), HasSubstr("Broken pipe"));
}

TEST_P(Launch, TakenDescriptorBelongsToTheCaller) {
  Process process = spawn_ok(helper({"pgid"}));
  UniqueFd out = process.take_fd(StdStream::out);
  ASSERT_TRUE(out);
  EXPECT_EQ(process.fd(StdStream::out), -1);
  char buffer[64];
  EXPECT_GT(::read(out.get(), buffer, sizeof buffer), 0);
}

TEST_P(Launch, ChildLeadsItsOwnProcessGroup) {
  Process process = spawn_ok(helper({"pgid"}));
  auto ids = parse_pids(read_line(process));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], process.pid());
  EXPECT_EQ(ids[1], process.pid());
  EXPECT_NE(ids[1], ::getpgrp());
}

TEST_P(Launch, ChildGetsOnlyItsStandardDescriptorsAndDefaultSigpipe) {
  ignore_sigpipe();
  // A descriptor some library opened without close-on-exec.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Process fds = spawn_ok(helper({"fds"}));
  EXPECT_EQ(read_to_end(fds), "0\n1\n2\n");
  ::close(leaky);

  Process sigpipe = spawn_ok(helper({"sigpipe"}));
  EXPECT_EQ(read_to_end(sigpipe), "default\n");
}

// The program raises its own open-file limit; what it starts gets the limit
// the program was given.
TEST_P(Launch, ChildStartsWithTheOpenFileLimitTheProgramWasGiven) {
  rlimit given{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &given), 0);
  if (given.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  given.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
  raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, given.rlim_max);

  ProcessCommand command{.program = "/bin/sh", .args = {"-c", "ulimit -n"}, .stdout_mode = StdioMode::pipe};
  Process child = spawn_ok(command);
  EXPECT_EQ(read_to_end(child), "256\n");
}

TEST_P(Launch, ExplicitEnvironmentAndWorkingFolder) {
  auto folder = std::filesystem::canonical(std::filesystem::temp_directory_path());
  ProcessCommand command = helper({"env"});
  command.env = Environment{{"ONLY", "this"}};
  command.working_dir = folder;
  Process process = spawn_ok(command);
  // The tree's marker joins the given environment.
  const std::string text = read_to_end(process);
  EXPECT_THAT(text, ::testing::StartsWith("ONLY=this\nVORN_PROCESS_TREE=" + own_tree_marker_prefix()));
  EXPECT_THAT(text, ::testing::EndsWith("\ncwd=" + folder.native() + "\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_P(Launch, BareNameIsFoundThroughTheChildsPath) {
  auto dir = std::filesystem::path(PROC_HELPER).parent_path();
  ProcessCommand command;
  command.program = "proc_helper";
  command.args = {"exit", "5"};
  command.env = Environment{{"PATH", "/nonexistent:" + dir.native()}};
  Process process = spawn_ok(command);
  EXPECT_EQ(process.wait(), 5);

  command.env = Environment{{"PATH", "/nonexistent"}};
  auto missing = Process::spawn(command);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "couldn't find the program `proc_helper`");
}

// A relative PATH entry is looked up from our own folder; the program found
// there runs, not one of the same name in the child's working folder.
TEST_P(Launch, ARelativePathEntryRunsTheProgramThatWasFound) {
  char templ[] = "/tmp/vorn-relpath-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(templ);
  for (const char* side : {"ours", "folder"}) {
    std::filesystem::create_directories(root / side);
    const auto tool = root / side / "tool";
    std::ofstream(tool) << "#!/bin/sh\necho " << side << "\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(root / "ours");
  ProcessCommand command;
  command.program = "tool";
  command.env = Environment{{"PATH", "."}};
  command.working_dir = root / "folder";
  command.stdout_mode = StdioMode::pipe;
  auto process = Process::spawn(command);
  std::filesystem::current_path(before);
  ASSERT_TRUE(process.has_value()) << process.error();
  EXPECT_EQ(read_to_end(*process), "ours\n");
  std::filesystem::remove_all(root);
}

TEST_P(Launch, StartFailuresAreReported) {
  ProcessCommand command = helper({"exit", "0"});
  command.program = "/nonexistent/program";
  auto missing = Process::spawn(command);
  ASSERT_FALSE(missing.has_value());
  // The system's text alone: the caller says what it was starting.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  command = helper({"exit", "0"});
  command.working_dir = "/nonexistent/folder";
  auto bad_dir = Process::spawn(command);
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error(), "the working folder /nonexistent/folder doesn't exist");
}

TEST_P(Launch, KillFromAnotherThreadWakesAWaiter) {
  Process process = spawn_ok(helper({"sleep"}));
  std::optional<int> waited;
  std::thread waiter([&] { waited = process.wait(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(kill_process_tree(process).has_value());
  waiter.join();
  EXPECT_EQ(waited, 1);
  EXPECT_EQ(process.exit_code(), 1);
}

TEST(AgentChildEnv, ChildRunsInTheFolderWithAFilteredEnvironment) {
  for (auto name : removed_child_variables) ::setenv(std::string(name).c_str(), "secret", 1);
  ::setenv("VORN_TEST_KEPT", "kept", 1);
  auto folder = std::filesystem::canonical(std::filesystem::temp_directory_path());
  ProcessCommand command = agent_child_env(PROC_HELPER, folder, "/opt/agents/bin:/usr/bin");
  command.args = {"env"};
  Process process = spawn_ok(command);
  std::string text = read_to_end(process);
  EXPECT_EQ(process.wait(), 0);
  for (auto name : removed_child_variables) {
    ::unsetenv(std::string(name).c_str());
    EXPECT_THAT(text, Not(HasSubstr(std::string(name) + "="))) << name;
  }
  ::unsetenv("VORN_TEST_KEPT");
  EXPECT_THAT(text, HasSubstr("VORN_TEST_KEPT=kept\n"));
  EXPECT_THAT(text, HasSubstr("PATH=/opt/agents/bin:/usr/bin\n"));
  EXPECT_THAT(text, HasSubstr("PWD=" + folder.native() + "\n"));
  EXPECT_THAT(text, HasSubstr("cwd=" + folder.native() + "\n"));
  // Standard error is piped as well, for the caller to read.
  EXPECT_GE(process.fd(StdStream::err), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, Launch, ::testing::Bool(), launch_name);
INSTANTIATE_TEST_SUITE_P(Both, ProcessTree, ::testing::Bool(), launch_name);

}  // namespace
}  // namespace vorn
