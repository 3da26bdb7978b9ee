#include "shell/child_trees.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace vorn::shell {
namespace {

struct ProcInfo {
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
  std::string comm;
};

std::map<pid_t, ProcInfo> read_processes() {
  std::map<pid_t, ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid pgrp ..."; comm may hold spaces and parentheses.
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcInfo info;
    info.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    rest >> info.state >> info.ppid >> info.pgid;
    out[static_cast<pid_t>(pid)] = info;
  }
  ::closedir(dir);
  return out;
}

// The web engine's helpers end with us on their own. A name is no proof (any
// child may call itself "WebKit..."): the executable must be the engine's.
bool engine_helper(pid_t pid, const ProcInfo& info) {
  if (!info.comm.starts_with("WebKit")) return false;
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return !error && exe.parent_path().filename().string().starts_with("webkit2gtk-");
}

// Descendants of `root`, plus every member of the process groups they lead
// (a grandchild whose parent died stays in its group).
std::set<pid_t> descendants(pid_t root, bool include_engine) {
  auto all = read_processes();
  std::set<pid_t> found;
  std::set<pid_t> frontier{root};
  while (!frontier.empty()) {
    std::set<pid_t> next;
    for (const auto& [pid, info] : all)
      if (frontier.contains(info.ppid) && !found.contains(pid) && (include_engine || !engine_helper(pid, info))) {
        found.insert(pid);
        next.insert(pid);
      }
    frontier = std::move(next);
  }
  std::set<pid_t> groups;
  for (pid_t pid : found)
    if (all[pid].pgid == pid) groups.insert(pid);
  for (const auto& [pid, info] : all)
    if (groups.contains(info.pgid) && pid != root) found.insert(pid);
  // Zombies have ended; only their parent's wait is missing.
  std::erase_if(found, [&](pid_t pid) { return all[pid].state == 'Z'; });
  return found;
}

void reap_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

std::vector<pid_t> work_descendants() {
  auto found = descendants(::getpid(), false);
  return {found.begin(), found.end()};
}

void end_child_trees(std::chrono::milliseconds grace, std::chrono::milliseconds reap) {
  using clock = std::chrono::steady_clock;
  auto wait_until_gone = [](clock::time_point deadline) {
    while (true) {
      reap_children();
      if (work_descendants().empty()) return true;
      if (clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  if (wait_until_gone(clock::now() + grace)) return;
  // Stop first so that none can fork away while we kill, then kill.
  auto left = work_descendants();
  for (pid_t pid : left) ::kill(pid, SIGSTOP);
  for (pid_t pid : work_descendants()) {
    ::kill(pid, SIGKILL);
    ::kill(-pid, SIGKILL);  // fails harmlessly when pid leads no group
  }
  wait_until_gone(clock::now() + reap);
}

}  // namespace vorn::shell
