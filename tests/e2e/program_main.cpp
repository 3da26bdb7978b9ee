// The program as the window tests run it: the real shell with the test page,
// console lines on standard output. With VORN_E2E_CHILD set, it starts that
// shell command through the process launcher once setup is done, as the
// commands that run agents and terminals do. VORN_E2E_UPDATER_ENDPOINT and
// VORN_E2E_UPDATER_PUBKEY stand in for the build's update settings, and with
// VORN_E2E_UPDATE set it calls update_install once setup is done. With
// VORN_E2E_DIE_BEFORE_WINDOW set it ends (exit code 70) once setup is done,
// before its window has drawn anything: a broken new version. VORN_E2E_LINGER_MS
// is how long an agent may run on after its turn has answered. It holds a
// descriptor without close-on-exec, as libraries leave them.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/app_state.hpp"
#include "platform/process.hpp"
#include "platform/tree_cgroups.hpp"
#include "shell/app.hpp"

namespace {

// Held by nobody that the exit hook knows of, like a runner's child.
void start_child(const char* command) {
  vorn::ProcessCommand child{.program = "/bin/sh", .args = {"-c", command}};
  auto process = vorn::Process::spawn(child);
  if (!process) {
    std::fprintf(stderr, "E2E {\"child\":\"failed\"}\n");
    return;
  }
  std::fprintf(stderr, "E2E {\"child\":%d}\n", static_cast<int>(process->pid()));
  new vorn::Process(std::move(*process));
}

}  // namespace

int main(int argc, char** argv) {
  (void)!::open("/dev/null", O_RDONLY);
  // VORN_E2E_TREE_CGROUP: a cgroup folder the test made, for the trees' cgroups.
  if (const char* cgroups = std::getenv("VORN_E2E_TREE_CGROUP")) vorn::set_tree_cgroup_parent(std::filesystem::path(cgroups));
  vorn::shell::ShellOptions options;
  options.console_to_stdout = true;
  const char* endpoint = std::getenv("VORN_E2E_UPDATER_ENDPOINT");
  if (const char* key = std::getenv("VORN_E2E_UPDATER_PUBKEY"))
    options.updater = vorn::UpdaterSettings{.endpoint = endpoint ? endpoint : "", .pubkey = key};
  vorn::shell::RunHooks hooks;
  hooks.after_setup = [](vorn::shell::Shell& shell, const std::shared_ptr<vorn::AppState>& state) {
    if (std::getenv("VORN_E2E_DIE_BEFORE_WINDOW")) std::_Exit(70);
    if (const char* linger = std::getenv("VORN_E2E_LINGER_MS"))
      state->agent_linger_grace = std::chrono::milliseconds(std::atoll(linger));
    // With VORN_E2E_MODAL set, a modal dialog runs its own loop over the window, as the about box does.
    if (std::getenv("VORN_E2E_MODAL"))
      g_idle_add(+[](gpointer data) -> gboolean {
                   auto* window = static_cast<vorn::shell::Shell*>(data)->main_window();
                   GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                              GTK_BUTTONS_OK, "modal");
                   std::fprintf(stderr, "E2E {\"modal\":true}\n");
                   gtk_dialog_run(GTK_DIALOG(dialog));
                   gtk_widget_destroy(dialog);
                   return G_SOURCE_REMOVE;
                 },
                 &shell);
    const char* command = std::getenv("VORN_E2E_CHILD");
    if (command) start_child(command);
    if (std::getenv("VORN_E2E_UPDATE")) {
      vorn::Invocation call{"update_install", vorn::Json::object(), false, vorn::Caller{"main", true},
                            [](vorn::CommandResult answer) {
                              vorn::Json report = {{"update_install", answer ? *answer : answer.error().value}};
                              std::fprintf(stderr, "E2E %s\n", report.dump().c_str());
                            }};
      shell.dispatcher().dispatch(std::move(call));
    }
  };
  return vorn::shell::run_app(argc, argv, options, hooks);
}
