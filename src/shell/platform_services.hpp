#pragma once
// The desktop services that commands reach through the application handle,
// realised with GTK and GIO.
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include "app/command.hpp"
#include "shell/shell.hpp"

typedef struct _GFile GFile;

namespace vorn::shell {

// Runs `work` on the GTK thread and waits for its answer.
template <class T>
T on_gtk_thread_wait(std::function<T()> work) {
  if (is_gtk_thread()) return work();
  std::promise<T> promise;
  auto answer = promise.get_future();
  run_on_gtk_thread([&] { promise.set_value(work()); });
  return answer.get();
}

// Notifications (to the server on `notification_bus`, the session bus when
// empty), the badge and bringing the main window forward.
std::shared_ptr<Desktop> make_desktop(Shell& shell, std::string notification_bus = {});

// Events, dialogs, notifications and the badge, the opener, the clock and the
// preview windows (their page consoles on standard output when asked).
AppHandle make_app_handle(Shell& shell, bool console_to_stdout);

// What a dialog's chosen file gives a command: none when nothing was chosen,
// an empty path for a place without a local path (a network location), so the
// command can say it can't use it instead of taking it as cancelled.
std::optional<std::filesystem::path> chosen_place(GFile* file);

}  // namespace vorn::shell
