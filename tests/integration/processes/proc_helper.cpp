// A child for the launcher's tests. Modes:
//   tree       starts a tree: a grandchild in our group, one that leaves it
//              through setsid() and starts one of its own, and one whose
//              parent exits at once; prints their pids, then waits forever
//   env        prints its environment, then "cwd=" and its working folder
//   cat        copies standard input to standard output
//   exit N     exits with N
//   raise N    ends itself with signal N
//   fds        prints its open descriptors
//   sigpipe    prints "default" or "ignored"
//   pgid       prints its pid and its process group
//   sleep      waits forever
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void wait_forever() {
  while (true) pause();
}

void write_pid(int fd) {
  pid_t me = getpid();
  if (write(fd, &me, sizeof me) != sizeof me) _exit(3);
}

int tree() {
  int report[2];
  if (pipe(report) != 0) return 2;
  if (fork() == 0) {  // stays in our group
    write_pid(report[1]);
    wait_forever();
  }
  if (fork() == 0) {  // leaves the group and the session
    setsid();
    write_pid(report[1]);
    if (fork() == 0) {
      write_pid(report[1]);
      wait_forever();
    }
    wait_forever();
  }
  pid_t middle = fork();
  if (middle == 0) {  // its child is orphaned at once, still in our group
    if (fork() == 0) {
      write_pid(report[1]);
      wait_forever();
    }
    _exit(0);
  }
  waitpid(middle, nullptr, 0);
  std::string line;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = 0;
    if (read(report[0], &pid, sizeof pid) != sizeof pid) return 2;
    line += std::to_string(pid) + (i < 3 ? " " : "\n");
  }
  if (write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
  wait_forever();
}

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "tree") return tree();
  if (mode == "env") {
    for (char** e = environ; *e != nullptr; ++e) std::printf("%s\n", *e);
    char cwd[4096];
    std::printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    return 0;
  }
  if (mode == "cat") {
    char buffer[4096];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0)
      if (write(1, buffer, static_cast<size_t>(n)) != n) return 2;
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "raise" && argc > 2) {
    int sig = std::atoi(argv[2]);
    signal(sig, SIG_DFL);
    raise(sig);
    return 2;
  }
  if (mode == "fds") {
    DIR* dir = opendir("/proc/self/fd");
    int own = dirfd(dir);
    while (dirent* item = readdir(dir)) {
      if (item->d_name[0] == '.' || std::atoi(item->d_name) == own) continue;
      std::printf("%s\n", item->d_name);
    }
    closedir(dir);
    return 0;
  }
  if (mode == "sigpipe") {
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    std::printf("%s\n", current.sa_handler == SIG_IGN ? "ignored" : "default");
    return 0;
  }
  if (mode == "pgid") {
    std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(getpgrp()));
    return 0;
  }
  if (mode == "sleep") wait_forever();
  return 2;
}
