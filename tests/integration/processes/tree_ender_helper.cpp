// A program that dies while it ends a tree. It starts a child with no
// environment (of no tree), a tree of two processes, and a child of another
// tree; prints "<no environment> <tree root> <tree child> <other tree>", then
// ends the tree and, when the end asks whether the other tree's child belongs
// to it, prints "deciding" and waits to be killed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_tree.hpp"

namespace {

bool runs_sleep(pid_t pid) {
  char path[64], name[32] = {};
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  (void)!::read(fd, name, sizeof name - 1);
  ::close(fd);
  return std::strcmp(name, "sleep\n") == 0;
}

void wait_until_sleeping(pid_t pid) {
  while (!runs_sleep(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main() {
  if (!vorn::become_child_subreaper()) return 2;
  const pid_t bare = ::fork();
  if (bare == 0) {
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
    char* const no_environment[] = {nullptr};
    ::execve("/bin/sleep", argv, no_environment);
    ::_exit(127);
  }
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
