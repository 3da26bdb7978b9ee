#pragma once
// Processes that try to outlive the tree that started them, and the check
// that one is gone: collected, no longer in /proc (a zombie is not gone).
#include <sys/types.h>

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
