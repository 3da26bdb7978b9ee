// The user's service manager asked for a scope of our own over D-Bus: a
// private bus with a stand-in for the manager that makes the scope's cgroup
// in a folder of the test's own.
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/tree_cgroups.hpp"
#include "support/escaping_processes.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_cgroups.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr const char* kManagerInterface = R"xml(<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <method name="StartTransientUnit">
      <arg name="name" type="s" direction="in"/>
      <arg name="mode" type="s" direction="in"/>
      <arg name="properties" type="a(sv)" direction="in"/>
      <arg name="aux" type="a(sa(sv))" direction="in"/>
      <arg name="job" type="o" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Stands in for the service manager: owns its name on the bus and makes each
// transient unit's cgroup under `cgroups`, moving the unit's processes there.
class FakeServiceManager {
 public:
  // One StartTransientUnit call as received: the pids come from the "PIDs" property and `delegate`
  // from "Delegate"; any other property is read past and dropped.
  struct Request {
    std::string unit, mode;
    std::vector<pid_t> pids;
    bool delegate = false;
  };

  // Blocks until the bus thread reports whether it owns the name; `ready` lives on this stack
  // frame, and run sets it once and then leaves it alone.
  FakeServiceManager(const std::string& address, std::filesystem::path cgroups) : cgroups_(std::move(cgroups)) {
    std::promise<bool> ready;
    auto owned = ready.get_future();
    thread_ = std::thread([this, address, &ready] { run(address, ready); });
    if (!owned.get()) ADD_FAILURE() << "the stand-in could not take its name on the bus";
  }

  // Quitting is posted into the thread's own context, so the loop is stopped from the thread that
  // runs it; only then is the thread joined.
  ~FakeServiceManager() {
    g_main_context_invoke(context_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
  }

  // Returns a copy taken under the mutex, because on_call appends from the bus thread.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Runs entirely on the bus thread. Pushing the new context as the thread default makes the
  // connection dispatch its calls to this loop. It then registers the object at the manager's path
  // and requests the manager's well-known name. Teardown runs in reverse order once the loop
  // quits.
  void run(const std::string& address, std::promise<bool>& ready) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kManagerInterface, nullptr);
    // Static so the table outlives the registration; only the method-call slot is filled.
    static const GDBusInterfaceVTable vtable{&FakeServiceManager::on_call, nullptr, nullptr, {}};
    bool ok = bus && node &&
              g_dbus_connection_register_object(bus, "/org/freedesktop/systemd1", node->interfaces[0], &vtable, this,
                                                nullptr, nullptr) > 0;
    if (ok) {
      // Flags 0 ask for the name with no replacement or queueing; `ok` needs only a reply, and the
      // reply's code is not inspected.
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.systemd1", 0u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      ok = reply != nullptr;
      if (reply) g_variant_unref(reply);
    }
    // Signalled before the loop runs, so the constructor returns and later calls from the test
    // thread are served by this loop.
    ready.set_value(ok);
    if (ok) g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Borrows the unit and mode strings (&s) from `parameters`, so they must be used before the call
  // returns. The property iterator and the aux value are owned here and released below.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeServiceManager*>(data);
    const gchar* unit = nullptr;
    const gchar* mode = nullptr;
    GVariantIter* properties = nullptr;
    GVariant* aux = nullptr;
    g_variant_get(parameters, "(&s&sa(sv)@a(sa(sv)))", &unit, &mode, &properties, &aux);
    Request request{unit, mode, {}, false};
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // g_variant_iter_loop frees the previous key and value on each round, so neither is unreffed
    // inside the loop.
    while (g_variant_iter_loop(properties, "(&sv)", &key, &value)) {
      if (std::string(key) == "PIDs" && g_variant_is_of_type(value, G_VARIANT_TYPE("au"))) {
        gsize count = 0;
        // "PIDs" arrives as a fixed array of guint32, so one keeper gives a count of 1 and one
        // pushed pid.
        const auto* pids = static_cast<const guint32*>(g_variant_get_fixed_array(value, &count, sizeof(guint32)));
        for (gsize i = 0; i < count; ++i) request.pids.push_back(static_cast<pid_t>(pids[i]));
      } else if (std::string(key) == "Delegate" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        request.delegate = g_variant_get_boolean(value);
      }
    }
    g_variant_iter_free(properties);
    g_variant_unref(aux);
    const auto folder = self->cgroups_ / request.unit;
    // In a cgroup hierarchy, making the folder makes the cgroup, and each line written to its
    // cgroup.procs moves that process into it.
    std::filesystem::create_directory(folder);
    for (pid_t pid : request.pids) std::ofstream(folder / "cgroup.procs") << pid << "\n";
    {
      std::lock_guard lock(self->mutex_);
      self->requests_.push_back(request);
    }
    // Every call gets the same job path in reply.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/freedesktop/systemd1/job/7"));
  }

  std::filesystem::path cgroups_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// Collects what ended and was left to us, until `pid` has gone (false after ten seconds).
bool collected(pid_t pid) {
  // With a grace of 0ms, collect_orphans reaps any zombie left to us on each round; 1000 rounds of
  // 10ms give the ten seconds.
  for (int i = 0; i < 1000 && testing::in_proc(pid); ++i) {
    collect_orphans(0ms);
    std::this_thread::sleep_for(10ms);
  }
  return !testing::in_proc(pid);
}

// Without a service manager on the bus nothing is started; with one, the
// scope it makes holds a keeper of ours, the trees' cgroups go under it, and
// when the keeper learns that we are gone it ends every process in the scope.
TEST(DelegatedScope, TheServiceManagerMakesAScopeThatEndsWithUs) {
  testing::TestTreeCgroups cgroups(false);
  if (cgroups.folder().empty()) GTEST_SKIP() << cgroups.why_not;
  auto bus = testing::PrivateBus::start();
  if (!bus) GTEST_SKIP() << "no dbus-daemon to run a private bus";

  auto none = start_delegated_scope(bus->address);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no service manager on the user's bus");

  FakeServiceManager manager(bus->address, cgroups.folder());
  auto scope = start_delegated_scope(bus->address);
  ASSERT_TRUE(scope) << scope.error();
  // The unit name comes from our pid; pid 4321 would give "vorn-desktop-trees-4321.scope".
  const std::string unit = "vorn-desktop-trees-" + std::to_string(::getpid()) + ".scope";
  EXPECT_EQ(*scope, cgroups.folder() / unit);
  const auto requests = manager.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].unit, unit);
  EXPECT_EQ(requests[0].mode, "fail");
  EXPECT_TRUE(requests[0].delegate);
  ASSERT_EQ(requests[0].pids.size(), 1u);
  const pid_t keeper = requests[0].pids[0];
  EXPECT_EQ(read_proc_stat(keeper).value_or(ProcEntry{}).ppid, ::getpid());
  EXPECT_EQ(cgroup_of(keeper), *scope);

  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  set_tree_cgroup_parent(*scope);
  testing::TempDir dir;
  auto tree = Process::spawn(ProcessCommand{
      .program = "/bin/sh", .args = {"-c", testing::environment_clearing_escapes_command(dir.path() / "pids") + "; sleep 1000"}});
  set_tree_cgroup_parent(std::nullopt);
  ASSERT_TRUE(tree) << tree.error();
  const auto escaped = testing::wait_escaped_pids(dir.path() / "pids");
  ASSERT_EQ(escaped.size(), 3u);
  for (pid_t pid : escaped) EXPECT_EQ(cgroup_of(pid).value_or("").parent_path(), *scope) << pid;

  // What the keeper is told when the thread that started it ends with us.
  ASSERT_EQ(::kill(keeper, SIGTERM), 0);
  // 128 + SIGKILL, that is 137, shows the tree's first process was killed, not left to end on its
  // own.
  EXPECT_EQ(tree->wait(), 128 + SIGKILL);
  // The escaped processes were re-parented to us as their subreaper, so they stay in /proc as
  // zombies until collected here.
  for (pid_t pid : escaped) EXPECT_TRUE(collected(pid)) << pid;
  EXPECT_TRUE(collected(keeper));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace vorn
