#pragma once
// Processes that try to outlive the tree that started them, and the check
// that one is gone: collected, no longer in /proc (a zombie is not gone).
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

// A shell command line that leaves three processes behind, each writing its
// pid to `pids_file` once in place: one that double-forks into a session of
// its own, one started in its own session by a subshell that ends at once,
// and a grandchild that moves to a process group of its own after its parent
// has ended.
inline std::string escaping_processes_command(const std::filesystem::path& pids_file) {
  const std::string out = pids_file.string();
  return "setsid -f sh -c 'echo $$ >> " + out + "; exec sleep 5555'; "
         "( setsid sh -c 'echo $$ >> " + out + "; exec sleep 1111' & ); "
         "( ( sleep 0.3; exec perl -e 'setpgrp(0,0); open(my $f, \">>\", $ARGV[0]) or die; "
         "print $f \"$$\\n\"; close $f; sleep 3333' " + out + " ) & )";
}

// A shell command line that leaves three processes behind that also clear
// their environment, and with it the tree's marker, each writing its pid to
// `pids_file` once in place: a new session with an empty environment, one
// with the marker alone removed, and a double fork into a session of its own
// that execs with an empty environment.
inline std::string environment_clearing_escapes_command(const std::filesystem::path& pids_file) {
  const std::string out = pids_file.string();
  return "setsid -f env -i /bin/sh -c 'echo $$ >> " + out + "; exec /bin/sleep 999'; "
         "setsid -f env -u VORN_PROCESS_TREE /bin/sh -c 'echo $$ >> " + out + "; exec /bin/sleep 998'; "
         "perl -e 'use POSIX; exit if fork; POSIX::setsid(); exit if fork; open(my $f, \">>\", $ARGV[0]) or die; "
         "print $f \"$$\\n\"; close $f; %ENV = (); exec \"/bin/sleep\", \"997\"' " + out;
}

// The three pids, once all have been written (empty after `timeout`).
inline std::vector<pid_t> wait_escaped_pids(const std::filesystem::path& pids_file,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pid_t> pids;
    std::ifstream in(pids_file);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    if (pids.size() == 3) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// A child of this process running `sleep <seconds>` with an empty
// environment, so with no tree's marker (the child's pid; -1 when fork failed).
inline pid_t sleep_without_environment(const char* seconds) {
  const pid_t child = ::fork();
  if (child == 0) {
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>(seconds), nullptr};
    char* const no_environment[] = {nullptr};
    ::execve("/bin/sleep", argv, no_environment);
    ::_exit(127);
  }
  return child;
}

// Whether the process runs `sleep` (has got past its exec).
inline bool runs_sleep(pid_t pid) {
  std::string name;
  std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
  return name == "sleep";
}

// Waits, for as long as it takes, until the process runs `sleep`.
inline void wait_until_sleeping(pid_t pid) {
  while (!runs_sleep(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

inline bool in_proc(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Waits up to `timeout` for the process to leave /proc; true when it has.
inline bool vanishes(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (in_proc(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vorn::testing
