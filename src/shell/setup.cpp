#include "shell/setup.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "app/worker_pool.hpp"
#include "auth/cached_stores.hpp"
#include "auth/deep_link.hpp"
#include "context/deep_link.hpp"
#include "net/http_client.hpp"
#include "platform/open_files.hpp"
#include "platform/secret_service.hpp"
#include "session/agent_search.hpp"
#include "shell/menu.hpp"
#include "shell/shell.hpp"
#include "update/user_install.hpp"

namespace vorn::shell {
namespace {

// A thread that start-up needs: the program ends when it cannot start.
std::jthread start_thread_or_exit(std::function<void()> work) {
  try {
    return std::jthread(std::move(work));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(1);
  }
}

std::optional<std::filesystem::path> xdg_base(const char* variable, const char* fallback_under_home) {
  const char* value = std::getenv(variable);
  if (value && *value && std::filesystem::path(value).is_absolute()) return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / fallback_under_home;
  return std::nullopt;
}

// HOME, else USERPROFILE, else none.
std::optional<std::filesystem::path> home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"})
    if (const char* value = std::getenv(name); value && *value) return std::filesystem::path(value);
  return std::nullopt;
}

// "Exec" quoting of the desktop entry format.
std::string desktop_exec_arg(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Lets the desktop open vorn: addresses with this program: a desktop entry
// naming the scheme, made the default handler. Failures are ignored.
void register_deep_link_scheme() {
  auto applications = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!applications) return;
  *applications /= "applications";
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  std::filesystem::create_directories(*applications, error);
  const auto entry_path = *applications / "vorn-desktop.desktop";
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Vorn\nExec=" + desktop_exec_arg(exe.string()) +
                            " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/vorn;\n";
  {
    std::ofstream out(entry_path, std::ios::trunc);
    out << entry;
    if (!out) return;
  }
  const gchar* argv[] = {"xdg-mime", "default", "vorn-desktop.desktop", "x-scheme-handler/vorn", nullptr};
  // Collected by GLib when it ends: started any other way, it would be left
  // to us (the subreaper) by an intermediate process. It gets the open-file
  // limit the program was given.
  GPid pid = 0;
  if (g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL |
                                G_SPAWN_DO_NOT_REAP_CHILD),
                    restore_given_open_file_limit_setup, nullptr, &pid, nullptr))
    g_child_watch_add(pid, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
}

// The build's update settings: the manifest address and the public key.
UpdaterSettings build_update_settings(const AppContext& context) {
  UpdaterSettings settings;
  const Json& updater = context.plugins.value("updater", Json::object());
  if (auto endpoints = updater.find("endpoints"); endpoints != updater.end() && endpoints->is_array() &&
                                                  !endpoints->empty() && endpoints->front().is_string())
    settings.endpoint = endpoints->front().get<std::string>();
  settings.pubkey = context.updater_pubkey().value_or("");
  return settings;
}

// Registered only when the build carries a key; without one the update commands say so.
Result<void> register_updater(Shell& shell, std::function<Result<void>(const std::filesystem::path&)> hand_over) {
  UpdaterSettings settings = shell.options().updater.value_or(build_update_settings(shell.context()));
  if (!update_key_present(settings.pubkey)) return {};
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("the updater can't find this program: " + error.message());
  tidy_user_install(program);
  shell.app().updater->set(UpdaterRegistration{.settings = std::move(settings),
                                               .running_version = shell.context().package.version_text,
                                               .running_program = std::move(program),
                                               .hand_over = std::move(hand_over)});
  return {};
}

}  // namespace

void deep_link_hook(Shell& shell, const std::string& url) {
  // Sign-in and connection returns finish on these workers, never on the GTK thread.
  static WorkerPool* const tasks = new WorkerPool();
  DeepLinkTarget target{shell.app(), shell.dispatcher().state(),
                        [](std::function<void()> task) { tasks->submit(std::move(task)); }};
  handle_deep_link(target, url);
}

Result<std::shared_ptr<AppState>> setup_app(Shell& shell, GtkWindow* main_window, const std::vector<std::string>& argv,
                                            std::function<Result<void>(const std::filesystem::path&)> hand_over) {
  if (auto registered = register_updater(shell, std::move(hand_over)); !registered)
    return std::unexpected(registered.error());
  auto folders = resolve_app_folders(process_env());
  if (!folders) return std::unexpected(folders.error());
  const std::string& service = shell.context().package.identifier;
  SharedHandles handles{make_token_store(service), make_key_store(service), http_client()};
  auto st = setup_core(*folders, std::move(handles), home_folder());
  // The stored secrets are read into memory off the GTK thread, while the rest
  // of setup goes on, and before the main loop can deliver the first command.
  std::jthread preload = start_thread_or_exit([st] { preload_credentials(*st); });
  shell.dispatcher().set_state(st);
  register_deep_link_scheme();
  if (auto url = deep_link_from_command_line(argv)) deep_link_hook(shell, *url);
  if (!install_menu(shell, main_window)) return std::unexpected(std::string("the menu could not be built"));
  // Computes the agents' search folders once, off the GTK thread; nothing waits for it.
  start_thread_or_exit([] { agent_search_path(); }).detach();
  return st;
}

}  // namespace vorn::shell
