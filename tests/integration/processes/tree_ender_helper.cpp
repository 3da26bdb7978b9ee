// A program that dies while it ends a tree. It starts a child with no
// environment (of no tree), a tree of two processes, and a child of another
// tree; prints "<no environment> <tree root> <tree child> <other tree>", then
// ends the tree and, when the end asks whether the other tree's child belongs
// to it, prints "deciding" and waits to be killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "support/escaping_processes.hpp"

using vorn::testing::runs_sleep;
using vorn::testing::wait_until_sleeping;

int main() {
  if (!vorn::become_child_subreaper()) return 2;
  const pid_t bare = vorn::testing::sleep_without_environment("1000");
  auto tree = vorn::Process::spawn({.program = "/bin/sh",
                                    .args = {"-c", "/bin/sleep 1001 & exec /bin/sleep 1002"},
                                    .stdout_mode = vorn::StdioMode::null});
  auto other = vorn::Process::spawn({.program = "/bin/sleep", .args = {"1003"}, .stdout_mode = vorn::StdioMode::null});
  if (bare < 0 || !tree || !other) return 2;
  wait_until_sleeping(bare);
  wait_until_sleeping(tree->pid());
  wait_until_sleeping(other->pid());
  pid_t tree_child = 0;
  while (tree_child == 0) {
    for (const auto& e : vorn::scan_proc())
      if (e.ppid == tree->pid() && runs_sleep(e.pid)) tree_child = e.pid;
  }
  std::printf("%d %d %d %d\n", bare, tree->pid(), tree_child, other->pid());
  std::fflush(stdout);
  vorn::end_process_tree(
      tree->pid(),
      [](std::string_view) {
        std::printf("deciding\n");
        std::fflush(stdout);
        while (true) ::pause();
        return false;
      },
      std::chrono::seconds(2));
  return 3;
}
