/*
 * Keeps a registry of per-tree cgroups under one parent folder, guarded by one mutex, and ends
 * them. make_tree_cgroup files a marker's folder. end_tree_cgroup freezes, kills and reaps the
 * folder's processes, then removes it; release_tree_cgroup and prune_tree_cgroups remove emptied
 * folders whose owner let go. Ending runs outside the registry lock, and an entry is dropped only
 * once its folder is gone. Helpers read cgroup.procs, /proc/self/mountinfo and /proc/<pid>/cgroup,
 * and start_delegated_scope asks the user's systemd over D-Bus for a delegated scope, held by a
 * forked keeper that writes the scope's cgroup.kill when signalled.
 */
#include "platform/tree_cgroups.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/os_error.hpp"
#include "platform/glib_error.hpp"
#include "platform/process_tree.hpp"

namespace vorn {
namespace {

// One registry entry per marker: the cgroup folder made for it, and whether its owner has released
// it, which is what lets prune_tree_cgroups remove the folder.
struct TreeEntry {
  std::filesystem::path folder;
  bool released = false;  // its owner let go; removed once empty
};

// Guards trees_parent and trees; end_tree_cgroup gives it up while waiting on a cgroup, so other
// markers can be made or released meanwhile.
std::mutex trees_mutex;
std::optional<std::filesystem::path> trees_parent;
std::map<std::string, TreeEntry> trees;  // by marker

// Opens an existing control file (no O_CREAT, so a missing file fails) and writes the text in one
// call, retrying on EINTR; true only when every byte went through, which is how a kernel without
// cgroup.freeze or cgroup.kill shows.
bool write_text(const std::filesystem::path& file, std::string_view text) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  ssize_t n;
  do n = ::write(fd.get(), text.data(), text.size());
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

// An unopenable file gives an empty string, which event_set reads as no key set.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A key of cgroup.events ("populated", "frozen") that reads 1.
bool event_set(const std::filesystem::path& folder, std::string_view key) {
  const std::string events = read_text(folder / "cgroup.events");
  const std::string line = std::string(key) + " 1";
  std::size_t at = events.find(line);
  // The match must start the text or follow a newline, so a key only counts as a whole line start;
  // e.g. in "populated 1\nfrozen 0\n" the key "populated" is set and "frozen" is not.
  return at != std::string::npos && (at == 0 || events[at - 1] == '\n');
}

bool populated(const std::filesystem::path& folder) {
  // An unreadable folder has gone: nothing is in it.
  return std::filesystem::exists(folder / "cgroup.events") && event_set(folder, "populated");
}

// Polls every 2 ms and returns whether done became true; done is always checked once, even when
// the deadline has already passed.
template <class Done>
bool wait_until(Done done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Ends everything in `folder` and removes it; false when it is still there.
bool end_cgroup(const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline) {
  // Frozen processes cannot fork, so the list below is complete.
  if (write_text(folder / "cgroup.freeze", "1"))
    wait_until([&] { return !populated(folder) || event_set(folder, "frozen"); },
               std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)));
  // A pidfd per member is taken while the group is frozen and before the kill, and handed to
  // collect_ended once the cgroup has emptied.
  std::vector<std::pair<pid_t, UniqueFd>> members;
  for (pid_t pid : cgroup_pids(folder)) members.emplace_back(pid, open_pidfd(pid));
  // When the write fails, the loop below re-reads the member list each round, since processes may
  // still be appearing.
  if (!write_text(folder / "cgroup.kill", "1")) {
    // A kernel without cgroup.kill: one by one, until none is left.
    wait_until(
        [&] {
          // A pid is signalled only if, after its pidfd is opened, it still belongs to this
          // folder, so a reused pid in another cgroup is left alone.
          for (pid_t pid : cgroup_pids(folder))
            if (UniqueFd pidfd = open_pidfd(pid); pidfd && cgroup_of(pid) == folder) signal_process(pidfd, SIGKILL);
          return !populated(folder);
        },
        deadline);
  }
  // Killed processes still take time to exit, so emptiness is polled in both paths until populated
  // clears or the deadline passes.
  wait_until([&] { return !populated(folder); }, deadline);
  collect_ended(members, deadline);
  // rmdir fails while processes remain; ENOENT means the folder is already gone and counts as
  // removed.
  return ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

// Affects only later make_tree_cgroup calls; cgroups already registered keep their folders.
void set_tree_cgroup_parent(std::optional<std::filesystem::path> parent) {
  std::lock_guard lock(trees_mutex);
  trees_parent = std::move(parent);
}

std::optional<std::filesystem::path> tree_cgroup_parent() {
  std::lock_guard lock(trees_mutex);
  return trees_parent;
}

UniqueFd make_tree_cgroup(const std::string& marker) {
  std::lock_guard lock(trees_mutex);
  if (!trees_parent) return {};
  // e.g. parent /sys/fs/cgroup/x.scope and marker "ab12" give /sys/fs/cgroup/x.scope/tree-ab12.
  const auto folder = *trees_parent / ("tree-" + marker);
  // mkdir fails on an existing folder, so a marker whose earlier cgroup still exists gets no fd.
  if (::mkdir(folder.c_str(), 0755) != 0) return {};
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened is removed again, so no unregistered cgroup is left behind.
  if (!fd) {
    ::rmdir(folder.c_str());
    return {};
  }
  trees[marker] = TreeEntry{folder};
  return fd;
}

bool end_tree_cgroup(const std::string& marker, std::chrono::milliseconds within) {
  std::filesystem::path folder;
  {
    std::lock_guard lock(trees_mutex);
    auto entry = trees.find(marker);
    if (entry == trees.end()) return false;
    folder = entry->second.folder;
  }
  bool removed;
  {
    // The lock from lock_tree_ends is held for the whole end_cgroup call.
    auto one_at_a_time = lock_tree_ends();
    removed = end_cgroup(folder, std::chrono::steady_clock::now() + within);
  }
  std::lock_guard lock(trees_mutex);
  // An entry whose folder could not be removed stays, so a later call can retry; the result still
  // reports that the tree had a cgroup.
  if (removed) trees.erase(marker);
  return true;
}

void release_tree_cgroup(const std::string& marker) {
  std::lock_guard lock(trees_mutex);
  auto entry = trees.find(marker);
  if (entry == trees.end()) return;
  entry->second.released = true;
  // rmdir succeeds only on an empty cgroup; otherwise the entry remains, marked released, for
  // prune_tree_cgroups.
  if (::rmdir(entry->second.folder.c_str()) == 0 || errno == ENOENT) trees.erase(entry);
}

void prune_tree_cgroups() {
  std::lock_guard lock(trees_mutex);
  std::erase_if(trees, [](const auto& entry) {
    // The predicate itself does the rmdir, so each released entry is tried once per call and
    // dropped only on success or ENOENT.
    return entry.second.released && (::rmdir(entry.second.folder.c_str()) == 0 || errno == ENOENT);
  });
}

void end_all_tree_cgroups(std::chrono::milliseconds within) {
  // Markers are copied under the lock and then ended one by one, each end taking the lock itself.
  std::vector<std::string> markers;
  {
    std::lock_guard lock(trees_mutex);
    for (const auto& [marker, entry] : trees) markers.push_back(marker);
  }
  // One deadline for all trees: each gets whatever time remains, clamped at zero and rounded up to
  // whole milliseconds; e.g. with 1000 ms in all and 700 ms spent, the next tree gets 300 ms.
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (const auto& marker : markers)
    end_tree_cgroup(marker, std::chrono::ceil<std::chrono::milliseconds>(
                                std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
}

std::vector<pid_t> cgroup_pids(const std::filesystem::path& folder) {
  std::vector<pid_t> pids;
  std::ifstream in(folder / "cgroup.procs");
  // Reads whitespace-separated pids until the end or the first non-number; a missing file gives an
  // empty list.
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

std::optional<std::filesystem::path> cgroup2_mount() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    const auto dash = line.find(" - ");
    // The optional fields before " - " vary in number, so the type is read after that separator
    // and the mount point as the fifth field before it; the first cgroup2 line wins.
    if (dash == std::string::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    if (fields >> id >> parent >> device >> root >> mount_point) return std::filesystem::path(mount_point);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> cgroup_of(pid_t pid) {
  auto mount = cgroup2_mount();
  if (!mount) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  // The unified line reads "0::/path"; e.g. "0::/user.slice/app.scope" with mount /sys/fs/cgroup
  // gives /sys/fs/cgroup/user.slice/app.scope.
  while (std::getline(in, line))
    if (line.starts_with("0::/")) return *mount / line.substr(4);
  return std::nullopt;
}

std::optional<std::string> user_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  const auto socket = std::filesystem::path(runtime) / "bus";
  struct stat info {};
  // The runtime-directory fallback is used only when a socket really exists at that path.
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return "unix:path=" + socket.string();
}

namespace {

// Holds the scope while we live; when we die (the main thread that forked
// it ends with the process), it ends every process in the scope, itself too.
// Only system calls after the fork: the program has other threads.
pid_t fork_keeper(int path_pipe) {
  // The parent's pid is taken before the fork so the child can tell whether its parent died before
  // PR_SET_PDEATHSIG took effect.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent that already exited would never send the death signal, so the keeper leaves at once.
  if (::getppid() != parent) ::_exit(0);
  ::close_range(3, static_cast<unsigned>(path_pipe) - 1, 0);
  ::close_range(static_cast<unsigned>(path_pipe) + 1, ~0U, 0);
  // With every signal blocked, SIGTERM and SIGHUP wait to be taken by sigwaitinfo below instead of
  // ending the keeper at once.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  ::prctl(PR_SET_NAME, "vorn-trees");
  // Reads until the writer closes, a read error other than EINTR, or the buffer fills with one
  // byte left for the terminator.
  static char kill_path[4096];
  std::size_t length = 0;
  for (ssize_t n; length < sizeof kill_path - 1 &&
                  ((n = ::read(path_pipe, kill_path + length, sizeof kill_path - 1 - length)) > 0 || (n < 0 && errno == EINTR));)
    if (n > 0) length += static_cast<std::size_t>(n);
  kill_path[length] = '\0';
  ::close(path_pipe);
  // An empty read means the parent closed the write end without sending a path, as fail does.
  if (length == 0) ::_exit(0);  // no scope was made
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  // Retries whenever sigwaitinfo is interrupted.
  while (::sigwaitinfo(&ending, nullptr) < 0) {
  }
  // Writing "1" to the scope's cgroup.kill ends every process in the scope, the keeper included.
  const int fd = ::open(kill_path, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) (void)!::write(fd, "1", 1);
  ::_exit(0);
}

}  // namespace

Result<std::filesystem::path> start_delegated_scope(const std::string& bus_address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) return std::unexpected("couldn't reach the user's bus: " + take_error(error, "unknown error"));
  // Where no service manager listens there is nothing to ask (and no keeper to start).
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.systemd1"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  gboolean has_owner = FALSE;
  if (owned) {
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
  }
  // When NameHasOwner fails or reports no owner, the call returns before any keeper is forked.
  if (!has_owner) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return std::unexpected(std::string("no service manager on the user's bus"));
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    g_object_unref(bus);
    return std::unexpected("couldn't start the scope's keeper: " + os_error_text(errno));
  }
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const pid_t keeper = fork_keeper(read_end.get());
  if (keeper < 0) {
    g_object_unref(bus);
    return std::unexpected("couldn't start the scope's keeper: " + os_error_text(errno));
  }
  // The parent drops its read end so that closing the write end gives the keeper end-of-file.
  read_end.reset();
  // Every later failure goes through here: the write end is closed, then the keeper is killed and
  // reaped with waitpid before the bus is closed.
  auto fail = [&](std::string text) -> Result<std::filesystem::path> {
    write_end.reset();  // the keeper ends without a scope
    ::kill(keeper, SIGKILL);
    ::waitpid(keeper, nullptr, 0);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return std::unexpected(std::move(text));
  };

  // The unit name carries our pid, e.g. pid 4242 gives vorn-desktop-trees-4242.scope, which is
  // also the folder name checked below.
  const std::string unit = "vorn-desktop-trees-" + std::to_string(::getpid()) + ".scope";
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
  // The keeper is the scope's only process at the start; Delegate hands its cgroup subtree to us,
  // and the scope lives as long as the keeper stays in it.
  const guint32 pids[] = {static_cast<guint32>(keeper)};
  g_variant_builder_add(&properties, "(sv)", "PIDs",
                        g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, pids, 1, sizeof(guint32)));
  g_variant_builder_add(&properties, "(sv)", "Delegate", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&properties, "(sv)", "CollectMode", g_variant_new_string("inactive-or-failed"));
  g_variant_builder_add(&properties, "(sv)", "Description", g_variant_new_string("Vorn Desktop process trees"));
  GVariantBuilder no_aux;
  g_variant_builder_init(&no_aux, G_VARIANT_TYPE("a(sa(sv))"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
      "StartTransientUnit", g_variant_new("(ssa(sv)a(sa(sv)))", unit.c_str(), "fail", &properties, &no_aux),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (!reply) return fail("the user's service manager made no scope: " + take_error(error, "unknown error"));
  g_variant_unref(reply);

  // The job moves the keeper into the scope's new cgroup.
  std::optional<std::filesystem::path> folder;
  // Polls for up to 5 s until the keeper's cgroup folder is named after the unit.
  wait_until(
      [&] {
        folder = cgroup_of(keeper);
        return folder && folder->filename() == unit;
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!folder || folder->filename() != unit) return fail("the scope " + unit + " did not take its keeper");
  // Write access to the folder shows that delegation took effect.
  if (::access(folder->c_str(), W_OK) != 0) return fail("the scope " + unit + " is not delegated to us");
  // The keeper learns the kill file only after the scope is confirmed, e.g.
  // ".../vorn-desktop-trees-4242.scope/cgroup.kill".
  const std::string kill_path = (*folder / "cgroup.kill").string();
  if (::write(write_end.get(), kill_path.data(), kill_path.size()) != static_cast<ssize_t>(kill_path.size()))
    return fail("couldn't reach the scope's keeper");
  // Closing the write end ends the keeper's read loop, so it starts waiting for SIGTERM or SIGHUP.
  write_end.reset();
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return *folder;
}

}  // namespace vorn
