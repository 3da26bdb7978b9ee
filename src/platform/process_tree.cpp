#include "platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "core/os_error.hpp"
#include "platform/tree_cgroups.hpp"

namespace vorn {
namespace {

// waitid's selector for a process descriptor (Linux 5.4), not yet named by glibc 2.36.
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

std::mutex launched_mutex;
std::set<pid_t> launched;

// Collects the process behind `pidfd` if it is our child and has exited.
// True once it is collected here or cannot be ours to collect.
bool collect(int pidfd) {
  siginfo_t info{};
  while (true) {
    if (::waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) return info.si_pid != 0;
    if (errno != EINTR) return true;  // ECHILD: not our child, or collected already
  }
}

bool halted(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

// The environment `pid` started its program with; none when it cannot be opened.
std::optional<std::string> read_environ(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string environ_text;
  char buffer[8192];
  // The environment is bounded by the kernel's argument limit; stop well past any sane one.
  while (environ_text.size() < (8u << 20)) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    environ_text.append(buffer, static_cast<std::size_t>(n));
  }
  return environ_text;
}

// /proc/<pid>/stat after the command name, which may hold spaces and
// parentheses: the text from the last ')' on, with field 3 (the state) first.
std::optional<std::string> stat_fields(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[2048];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  const char* close = std::strrchr(buffer, ')');
  if (close == nullptr) return std::nullopt;
  return std::string(close + 1);
}

// Where the environment of the process's program begins and ends in its
// memory (fields 50 and 51): zero before an image is in place, as inside exec.
std::optional<std::pair<unsigned long, unsigned long>> environment_bounds(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  const char* at = fields->c_str();
  for (int field = 3; field < 50; ++field) {
    at = std::strchr(at + 1, ' ');
    if (at == nullptr) return std::nullopt;
  }
  unsigned long start = 0, end = 0;
  if (std::sscanf(at, " %lu %lu", &start, &end) != 2) return std::nullopt;
  return std::pair(start, end);
}

// A process of the tree being ended.
struct TreeMember {
  UniqueFd pidfd;
  bool traced = false;        // by this thread, killed by the kernel if we die
  bool group_stopped = false;  // every thread of it has stopped
};

// Takes the stops a traced member reports: a stop signal it was about to
// take is handed back to it, so that every thread stops, not only the traced
// one; any other signal goes on as it came. True once the whole member has stopped.
bool follow_stop(pid_t pid, TreeMember& member) {
  while (!member.group_stopped) {
    siginfo_t stop{};
    // Stops only, never an exit: the member's exit is for its parent to collect.
    if (::waitid(kByPidfd, static_cast<id_t>(member.pidfd.get()), &stop, WSTOPPED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return true;  // no longer ours to follow (it has ended)
    }
    if (stop.si_pid == 0) return false;
    const int event = stop.si_status >> 8, signal = stop.si_status & 0xff;
    if (event == PTRACE_EVENT_STOP) {
      member.group_stopped = signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
      if (!member.group_stopped) ::ptrace(PTRACE_CONT, pid, nullptr, 0);
    } else {
      ::ptrace(PTRACE_CONT, pid, nullptr, signal);
    }
  }
  return true;
}

struct BareSighting {
  unsigned long start;  // where the empty environment sits
  int round;            // first seen there
};

std::optional<std::string> marker_in(std::string_view environ_text) {
  const std::string prefix = std::string(kTreeMarkerVariable) + "=";
  while (!environ_text.empty()) {
    std::string_view entry = environ_text.substr(0, environ_text.find('\0'));
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    environ_text.remove_prefix(std::min(environ_text.size(), entry.size() + 1));
  }
  return std::nullopt;
}

}  // namespace

UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool signal_process(const UniqueFd& pidfd, int signal) {
  return pidfd && ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

std::unique_lock<std::mutex> lock_tree_ends() {
  static std::mutex tree_ends;
  return std::unique_lock(tree_ends);
}

Result<void> become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    return std::unexpected("couldn't become the subreaper of child processes: " + os_error_text(errno));
  return {};
}

std::string own_tree_marker_prefix() { return std::to_string(::getpid()) + "-"; }

std::string new_tree_marker() {
  static std::atomic<unsigned long> next{1};
  return own_tree_marker_prefix() + std::to_string(next.fetch_add(1));
}

std::optional<std::string> tree_marker_of(pid_t pid) {
  auto environ_text = read_environ(pid);
  if (!environ_text) return std::nullopt;
  return marker_in(*environ_text);
}

std::optional<ProcEntry> read_proc_stat(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  ProcEntry entry;
  entry.pid = pid;
  int ppid = 0, pgid = 0, sid = 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(fields->c_str(), " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &entry.state, &ppid, &pgid,
                  &sid, &utime, &stime) != 6)
    return std::nullopt;
  entry.ppid = ppid;
  entry.pgid = pgid;
  entry.sid = sid;
  entry.cpu_ticks = utime + stime;
  return entry;
}

std::vector<ProcEntry> scan_proc() {
  std::vector<ProcEntry> entries;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return entries;
  while (dirent* item = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(item->d_name, &end, 10);
    if (end == item->d_name || *end != '\0' || pid <= 0) continue;
    if (auto entry = read_proc_stat(static_cast<pid_t>(pid))) entries.push_back(*entry);
  }
  ::closedir(dir);
  return entries;
}

std::unique_lock<std::mutex> lock_launched_children() { return std::unique_lock(launched_mutex); }
void note_launched_child(pid_t pid, const std::unique_lock<std::mutex>&) { launched.insert(pid); }
void note_collected_child(pid_t pid, const std::unique_lock<std::mutex>&) { launched.erase(pid); }
bool is_launched_child(pid_t pid, const std::unique_lock<std::mutex>&) { return launched.contains(pid); }

// Stops every member first, until a scan finds nothing new and all of them
// halted (a stopped process cannot fork), closing the race in which a dying
// parent's children are re-parented before we see them; then kills them all.
// A member is traced with "kill on exit" before it is stopped, so none stays
// stopped should this program die in between; one that cannot be traced is
// killed at once instead. Nothing else is ever stopped: a child of ours whose
// environment reads empty is judged on a later round.
void end_process_tree(std::optional<pid_t> live_root, const std::function<bool(std::string_view)>& belongs,
                      std::chrono::milliseconds collect_within) {
  auto one_at_a_time = lock_tree_ends();
  const pid_t self = ::getpid();
  std::map<pid_t, TreeMember> members;
  std::set<pid_t> passed_over;         // gone, or its pid taken by another process, before it was stopped
  std::map<pid_t, bool> marked;        // children of ours, whether their marker is the tree's
  std::map<pid_t, BareSighting> bare;  // children of ours whose environment read empty
  const auto stop = [&](pid_t pid, UniqueFd pidfd) {
    TreeMember member{std::move(pidfd)};
    member.traced = ::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_EXITKILL) == 0;
    signal_process(member.pidfd, member.traced ? SIGSTOP : SIGKILL);
    members.emplace(pid, std::move(member));
  };
  if (live_root) stop(*live_root, open_pidfd(*live_root));  // ours and not collected: its pid is its own
  // Whether a child of ours carries the tree's marker; nothing while it cannot be told yet.
  const auto verdict = [&](pid_t pid, int round) -> std::optional<bool> {
    auto environ_text = read_environ(pid);
    if (!environ_text) return false;
    if (!environ_text->empty()) {
      bare.erase(pid);
      auto marker = marker_in(*environ_text);
      return marker && belongs(*marker);
    }
    // Inside exec the environment reads empty for a moment: only a program
    // seen without one on two rounds, in the same image, has none.
    auto bounds = environment_bounds(pid);
    if (!bounds || bounds->first == 0 || bounds->first != bounds->second) {
      bare.erase(pid);
      return std::nullopt;
    }
    auto [seen, fresh] = bare.try_emplace(pid, BareSighting{bounds->first, round});
    if (fresh || seen->second.start != bounds->first) {
      seen->second = BareSighting{bounds->first, round};
      return std::nullopt;
    }
    if (seen->second.round == round) return std::nullopt;
    return false;
  };
  constexpr int max_rounds = 200;  // bounded: a process stuck in the kernel never halts
  for (int round = 0; round < max_rounds; ++round) {
    auto table = scan_proc();
    bool added = false, changed = true, undecided = false;
    while (changed) {
      changed = false;
      for (const auto& e : table) {
        if (members.contains(e.pid) || passed_over.contains(e.pid)) continue;
        bool in_tree = members.contains(e.ppid) || members.contains(e.pgid) || members.contains(e.sid);
        if (!in_tree && e.ppid == self && e.state != 'Z') {
          auto it = marked.find(e.pid);
          if (it == marked.end()) {
            auto ours = verdict(e.pid, round);
            if (!ours) {
              undecided = true;
              continue;
            }
            it = marked.emplace(e.pid, *ours).first;
          }
          in_tree = it->second;
        }
        if (!in_tree) continue;
        // The descriptor names whatever has the pid now: it is the process
        // seen in the scan only if it still has the same parent.
        UniqueFd pidfd = open_pidfd(e.pid);
        auto now = read_proc_stat(e.pid);
        if (!pidfd || !now || now->ppid != e.ppid) {
          passed_over.insert(e.pid);
          continue;
        }
        stop(e.pid, std::move(pidfd));
        added = changed = true;
      }
    }
    bool all_halted = true;
    for (const auto& e : table) {
      auto member = members.find(e.pid);
      if (member == members.end()) continue;
      if (e.state == 'Z' || e.state == 'X') continue;
      if (member->second.traced ? !follow_stop(e.pid, member->second) : !halted(e.state)) all_halted = false;
    }
    if (!added && all_halted && !undecided) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (live_root) ::killpg(*live_root, SIGKILL);  // its group's id stays its own while it is not collected
  std::vector<std::pair<pid_t, UniqueFd>> handles;
  for (auto& [pid, member] : members) {
    signal_process(member.pidfd, SIGKILL);
    handles.emplace_back(pid, std::move(member.pidfd));
  }
  collect_ended(handles, std::chrono::steady_clock::now() + collect_within);
}

void collect_ended(std::vector<std::pair<pid_t, UniqueFd>>& members, std::chrono::steady_clock::time_point deadline) {
  // Every member's parent is a member or us, so once all have exited the
  // ones not collected by a handle of the launcher are our children.
  while (true) {
    std::vector<pollfd> running;
    for (const auto& [pid, fd] : members)
      if (fd) running.push_back(pollfd{fd.get(), POLLIN, 0});
    if (running.empty()) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (::poll(running.data(), running.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (std::all_of(running.begin(), running.end(), [](const pollfd& p) { return p.revents != 0; })) break;
  }
  auto held = lock_launched_children();
  for (auto& [pid, fd] : members)
    if (fd && !is_launched_child(pid, held)) collect(fd.get());
}

int collect_orphans(std::chrono::milliseconds grace) {
  constexpr std::chrono::milliseconds kSettle{500};
  static std::mutex orphans_mutex;
  static std::map<pid_t, std::chrono::steady_clock::time_point> waiting;  // zombies of our group, since when
  std::lock_guard lock(orphans_mutex);
  // Cheap first: is there any exited child at all? (Nothing is collected here.)
  siginfo_t any{};
  if (::waitid(P_ALL, 0, &any, WEXITED | WNOHANG | WNOWAIT) != 0 || any.si_pid == 0) {
    waiting.clear();
    return 0;
  }
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  const auto now = std::chrono::steady_clock::now();
  std::map<pid_t, std::chrono::steady_clock::time_point> still_waiting;
  int collected = 0;
  auto held = lock_launched_children();
  for (const auto& e : scan_proc()) {
    if (e.ppid != self || e.state != 'Z' || is_launched_child(e.pid, held)) continue;
    // GLib collects the children it waits for at once, so one left this long has no one waiting.
    // Outside our group (orphans of our trees, daemons that left us) a moment is enough to let
    // any such waiter come first.
    const auto wait_for = e.pgid == own_group ? grace : std::min<std::chrono::milliseconds>(grace, kSettle);
    auto since = waiting.try_emplace(e.pid, now).first->second;
    if (now - since < wait_for) {
      still_waiting.emplace(e.pid, since);
      continue;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(e.pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == e.pid) ++collected;
  }
  waiting = std::move(still_waiting);
  return collected;
}

OrphanReaper::OrphanReaper(std::chrono::milliseconds interval, std::chrono::milliseconds grace)
    : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this, interval, grace](std::stop_token stop) { run(std::move(stop), interval, grace); }) {}

OrphanReaper::~OrphanReaper() = default;

void OrphanReaper::run(std::stop_token stop, std::chrono::milliseconds interval, std::chrono::milliseconds grace) {
  std::stop_callback wake_on_stop(stop, [fd = wake_.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    collect_orphans(grace);
    prune_tree_cgroups();
    pollfd woken{wake_.get(), POLLIN, 0};
    if (::poll(&woken, 1, static_cast<int>(interval.count())) < 0 && errno != EINTR) break;
  }
}

}  // namespace vorn
