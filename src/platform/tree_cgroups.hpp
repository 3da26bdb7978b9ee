#pragma once
// A cgroup for each process tree, where the system lets us make one: no
// process of a tree can leave its cgroup by clearing its environment,
// changing session or double-forking, and writing "1" to the cgroup's
// cgroup.kill ends every one of them at once. Each tree's cgroup is made
// under one parent folder of a cgroup2 hierarchy that is ours to manage: a
// scope that the user's service manager delegates to us, or a folder that a
// test made. Without one, trees rely on their marker and our subreaper role
// alone (process_tree.hpp).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"

namespace vorn {

// The folder under which each new tree gets a cgroup of its own; none turns
// cgroups off for trees started from now on.
void set_tree_cgroup_parent(std::optional<std::filesystem::path> parent);
std::optional<std::filesystem::path> tree_cgroup_parent();

// Makes the cgroup of the tree marked `marker`, and gives its open folder
// (for CLONE_INTO_CGROUP); nothing when there is no parent or it cannot be made.
UniqueFd make_tree_cgroup(const std::string& marker);

// Ends every process in the tree's cgroup: freezes them, notes them, kills
// them all through cgroup.kill, waits within `within` until they have exited
// and collects those that became our children (never a child of the
// launcher, which its handle collects), then removes the cgroup. False when
// the tree has no cgroup.
bool end_tree_cgroup(const std::string& marker, std::chrono::milliseconds within);

// The tree's owner let go of it: its cgroup is removed once it is empty.
void release_tree_cgroup(const std::string& marker);
// Removes the released cgroups that have emptied since.
void prune_tree_cgroups();

// Ends the cgroups of every tree we started.
void end_all_tree_cgroups(std::chrono::milliseconds within);

// The pids in a cgroup folder.
std::vector<pid_t> cgroup_pids(const std::filesystem::path& folder);

// Where the cgroup2 hierarchy is mounted ("/sys/fs/cgroup", or
// "/sys/fs/cgroup/unified" beside the older hierarchies), if it is.
std::optional<std::filesystem::path> cgroup2_mount();
// The cgroup2 folder of a process.
std::optional<std::filesystem::path> cgroup_of(pid_t pid);

// Asks the user's service manager, on the D-Bus bus at `bus_address`, for a
// scope of our own, delegated to us, and gives its folder: a small keeper
// process holds it (a scope lives as long as a process is in it) and, should
// this program die without its exit path, ends every tree in it.
Result<std::filesystem::path> start_delegated_scope(const std::string& bus_address);

// The user's bus: $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when
// it is there; nothing where neither is.
std::optional<std::string> user_bus_address();

}  // namespace vorn
