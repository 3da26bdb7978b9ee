#include "shell/app.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "context/app_context.hpp"
#include "context/deep_link.hpp"
#include "platform/process_tree.hpp"
#include "platform/tree_cgroups.hpp"
#include "shell/child_trees.hpp"
#include "shell/front_end_drawn.hpp"
#include "shell/setup.hpp"
#include "shell/single_instance.hpp"
#include "shell/update_handover.hpp"

namespace vorn::shell {
namespace {

std::string working_folder() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::string() : cwd.string();
}

// A later launch: its deep link (one argument, a vorn: address) goes on; the
// window comes forward in any case.
void on_second_instance(Shell& shell, const SecondLaunch& launch) {
  if (auto url = deep_link_from_command_line(launch.argv)) deep_link_hook(shell, *url);
  shell.present_main_window();
}

// The exit path: signal every piece of running work, then make sure no
// process tree we started outlives us.
void end_running_work(const std::shared_ptr<AppState>& st) {
  if (st) stop_all_work(*st);
  end_child_trees(std::chrono::seconds(2));
}

[[noreturn]] void exit_program(const std::shared_ptr<AppState>& st) {
  end_running_work(st);
  std::fflush(nullptr);
  // Worker threads may sit in a long call; the process ends without waiting for them.
  ::_exit(0);
}

// An installed update: the new version is started and up before this one
// lets go of anything, so a version that can't run leaves this one running.
// Then this program takes its exit path and lets go of its single-instance
// lock, and only then does the new version go on, so that it becomes the
// running instance instead of handing its launch back to us.
Result<void> hand_over_to(Shell& shell, std::unique_ptr<InstanceLock>& instance, const std::filesystem::path& program) {
  auto started = StartedSuccessor::start(program);
  if (!started) return std::unexpected(started.error());
  run_on_gtk_thread([&shell, &instance, successor = std::make_shared<StartedSuccessor>(std::move(*started))] {
    end_running_work(shell.dispatcher().state());
    instance.reset();
    successor->release();
    std::fflush(nullptr);
    ::_exit(0);
  });
  // The command is never answered: the process ends on the GTK thread.
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

// SIGTERM and SIGINT end the program at once: quitting the main loop would
// wait for any dialog's own loop (a file chooser, the about box) to close first.
gboolean exit_on_signal(gpointer state) { exit_program(*static_cast<const std::shared_ptr<AppState>*>(state)); }

}  // namespace

int run_app(int argc, char** argv, const ShellOptions& options, const RunHooks& hooks) {
  // Started by an update: the link back to the instance it replaces.
  auto handover = IncomingHandover::take();
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  const SecondLaunch launch{args, working_folder()};
  const auto folders = resolve_app_folders(process_env());

  // One instance: a later launch hands over its command line before anything
  // else happens. A new version started by an update takes the lock once it
  // has shown its window and the instance it replaces has let go.
  std::unique_ptr<InstanceLock> instance;
  if (folders && !handover) {
    auto acquired = InstanceLock::acquire(InstanceLock::default_folder(folders->data), launch);
    if (!acquired) {
      std::fprintf(stderr, "vorn: %s\n", acquired.error().c_str());
      return 1;
    }
    if (!*acquired) return 0;  // handed to the running instance
    instance = std::move(*acquired);
  }

  // Whatever leaves a tree we start comes back to us, to be found and collected.
  if (auto adopted = become_child_subreaper(); !adopted) std::fprintf(stderr, "vorn: %s\n", adopted.error().c_str());
  // Each tree in a cgroup of its own, where the user's service manager
  // delegates us a scope; elsewhere the marker and the subreaper role alone.
  if (!tree_cgroup_parent())
    if (auto bus = user_bus_address())
      if (auto scope = start_delegated_scope(*bus)) set_tree_cgroup_parent(*scope);
  OrphanReaper orphan_reaper;
  auto context = build_app_context_on_thread(EmbeddedAssetTable(packed_assets()));

  gtk_init(&argc, &argv);
  Shell shell(std::move(context), options);
  GtkWindow* window = shell.create_main_window();
  auto state = setup_app(shell, window, args, [&shell, &instance](const std::filesystem::path& program) {
    return hand_over_to(shell, instance, program);
  });
  if (!state) {
    std::fprintf(stderr, "Failed to setup app: %s\n", state.error().c_str());
    return 1;
  }
  const auto serve = [&shell](InstanceLock& lock) {
    lock.serve([&shell](SecondLaunch later) { on_second_instance(shell, later); });
  };
  if (instance) serve(*instance);
  if (handover)
    when_front_end_drawn(shell, [&] {
      handover->report_up_and_wait();
      handover.reset();
      if (!folders) return;
      auto acquired = InstanceLock::acquire(InstanceLock::default_folder(folders->data), launch);
      // Another launch became the instance meanwhile: it is the one that runs.
      if (!acquired || !*acquired) exit_program(*state);
      instance = std::move(*acquired);
      serve(*instance);
    });
  shell.on_main_window_closed([] { gtk_main_quit(); });
  g_unix_signal_add(SIGTERM, exit_on_signal, &*state);
  g_unix_signal_add(SIGINT, exit_on_signal, &*state);
  if (hooks.after_setup) hooks.after_setup(shell, *state);

  gtk_main();
  exit_program(*state);
}

}  // namespace vorn::shell
