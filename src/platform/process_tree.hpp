#pragma once
// Process trees that cannot escape. The program is its descendants'
// subreaper, so a process that double-forks or leaves its group and session
// is re-parented to us instead of init; each tree the launcher starts carries
// a marker in its environment (readable in /proc by the same user), so an
// adopted process can be told to belong to it. Ending a tree ends every
// process found either way; adopted processes are collected one pid at a
// time, never with a wait for any child, which would steal the exit of a
// child that GLib or the launcher waits for.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"

namespace vorn {

// The environment variable that carries a tree's marker.
inline constexpr std::string_view kTreeMarkerVariable = "VORN_PROCESS_TREE";

// Orphaned descendants re-parent to this process from now on.
Result<void> become_child_subreaper();

// A marker for one new tree: this process's pid, "-", a counter.
std::string new_tree_marker();
// What every marker this process hands out begins with.
std::string own_tree_marker_prefix();

// The marker a process carries (from /proc/<pid>/environ), if readable.
std::optional<std::string> tree_marker_of(pid_t pid);

// A descriptor that follows the process `pid` (empty when it has gone).
UniqueFd open_pidfd(pid_t pid);
// Sends `signal` to the process behind `pidfd`, never to a later one that
// took its pid; false when it could not be sent (it has gone, or no right).
bool signal_process(const UniqueFd& pidfd, int signal);

// Held while a tree is ended: one end at a time in the whole program, so that
// no end undoes what another did.
std::unique_lock<std::mutex> lock_tree_ends();

// One line of /proc/<pid>/stat.
struct ProcEntry {
  pid_t pid = 0, ppid = 0, pgid = 0, sid = 0;
  char state = '?';
  unsigned long long cpu_ticks = 0;  // user and system CPU time, in clock ticks
};
std::optional<ProcEntry> read_proc_stat(pid_t pid);
std::vector<ProcEntry> scan_proc();

// The launcher's children whose handle has not collected them yet: the
// launcher notes each one here, and no one else may collect them. The guard
// makes starting a child and noting it one step for the orphan reaper.
std::unique_lock<std::mutex> lock_launched_children();
void note_launched_child(pid_t pid, const std::unique_lock<std::mutex>& held);
void note_collected_child(pid_t pid, const std::unique_lock<std::mutex>& held);
bool is_launched_child(pid_t pid, const std::unique_lock<std::mutex>& held);

// Stops, then kills, every process of one tree: `live_root` (a child still
// running, not yet collected) with its descendants and the members of the
// groups and sessions they lead, and each child of ours whose marker
// `belongs` accepts, with its own. Then collects, within `collect_within`,
// each of them that became our child, except the launcher's own children.
// Only members are ever stopped, and each is traced before it is stopped, so
// that the kernel kills it should this program die before it does.
void end_process_tree(std::optional<pid_t> live_root, const std::function<bool(std::string_view)>& belongs,
                      std::chrono::milliseconds collect_within);

// Waits until each of `members` has exited (or the deadline passed), then
// collects those that became our children, except the launcher's own.
void collect_ended(std::vector<std::pair<pid_t, UniqueFd>>& members, std::chrono::steady_clock::time_point deadline);

// Collects every child of ours that has exited and that nothing else waits
// for: never a child of the launcher (its handle collects it); a child in our
// own process group (the web engine's helpers, which GLib waits for) only
// once it has waited `grace` uncollected, any other once it has waited the
// lesser of `grace` and half a second (a waiter of its own comes first).
// Gives how many it collected.
int collect_orphans(std::chrono::milliseconds grace);

// Collects orphans (see collect_orphans) as they appear, looking every
// `interval`; removes the cgroups of released trees once they are empty.
class OrphanReaper {
 public:
  explicit OrphanReaper(std::chrono::milliseconds interval = std::chrono::seconds(1),
                        std::chrono::milliseconds grace = std::chrono::seconds(10));
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  void run(std::stop_token stop, std::chrono::milliseconds interval, std::chrono::milliseconds grace);
  UniqueFd wake_;
  std::jthread thread_;
};

}  // namespace vorn
