/*
 * Implements the dialogs and desktop services over GTK, GIO and D-Bus, and assembles the
 * application handle that commands use. Dialogs run on the GTK thread through on_gtk_thread_wait,
 * so a worker calling one blocks until the person answers. Notifications are sent from the calling
 * thread. Bringing the window forward is queued to the GTK thread without waiting. The event sink
 * made here hands its batches to Shell::deliver_batch and keeps the shell by reference.
 */
#include "shell/platform_services.hpp"

#include <gio/gio.h>

#include "core/clock.hpp"
#include "platform/desktop.hpp"
#include "platform/dialogs.hpp"
#include "platform/notifier_dbus.hpp"
#include "platform/opener_gio.hpp"
#include "shell/event_delivery.hpp"
#include "shell/preview_windows.hpp"
#include "shell/shell.hpp"
#include "update/updater.hpp"

namespace vorn::shell {
namespace {

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(Shell& shell) : shell_(shell) {}

  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    return run(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "");
  }
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested) override {
    return run(title, GTK_FILE_CHOOSER_ACTION_SAVE, suggested);
  }

 private:
  std::optional<std::filesystem::path> run(const std::string& title, GtkFileChooserAction action,
                                           const std::string& suggested) {
    // Capturing by reference holds up because on_gtk_thread_wait blocks until the lambda has run,
    // so title and suggested outlive it.
    return on_gtk_thread_wait<std::optional<std::filesystem::path>>([&]() -> std::optional<std::filesystem::path> {
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(title.c_str(), shell_.main_window(), action, nullptr, nullptr);
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // Save dialogs ask before overwriting and start from the suggested name; folder picks
        // ignore the name.
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        if (!suggested.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested.c_str());
      }
      std::optional<std::filesystem::path> chosen;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        // An accepted dialog that yields no file gives nullopt, the same as cancelling (see
        // chosen_place).
        chosen = chosen_place(file);
        if (file) g_object_unref(file);
      }
      g_object_unref(dialog);
      return chosen;
    });
  }

  Shell& shell_;
};

class GtkDesktop final : public Desktop {
 public:
  GtkDesktop(Shell& shell, std::string notification_bus) : shell_(shell), notifier_(std::move(notification_bus)) {}

  // Sent from the calling worker, never through the GTK thread: a hung
  // notification server must not freeze the window while it keeps us waiting.
  Result<void> notify(const std::string& title, const std::string& body) override {
    return notifier_.show(title, body);
  }

  // The launcher-entry signal; without a session bus or a listening dock nothing happens.
  void set_badge(std::uint32_t count) override {
    // Blocks while the session bus is reached; with none, it returns and the badge stays as it
    // was.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    // A count of zero hides the badge instead of showing 0.
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    g_dbus_connection_emit_signal(bus, nullptr, "/app/vorn/desktop", "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", "application://vorn-desktop.desktop", &props), nullptr);
    // Flushed before the reference is dropped, so the signal goes out now and does not wait for
    // later traffic.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

  void present_main_window() override {
    // From a worker this is queued, not waited for: the caller returns before the window comes
    // forward.
    run_on_gtk_thread([this] { shell_.present_main_window(); });
  }

 private:
  Shell& shell_;
  DbusNotifier notifier_;
};

}  // namespace

std::optional<std::filesystem::path> chosen_place(GFile* file) {
  if (!file) return std::nullopt;
  char* path = g_file_get_path(file);
  // g_file_get_path gives null for a place without a local path; that becomes the empty path, not
  // nullopt.
  if (!path) return std::filesystem::path();
  std::filesystem::path chosen(path);
  g_free(path);
  return chosen;
}

std::shared_ptr<Desktop> make_desktop(Shell& shell, std::string notification_bus) {
  return std::make_shared<GtkDesktop>(shell, std::move(notification_bus));
}

AppHandle make_app_handle(Shell& shell, bool console_to_stdout) {
  auto events = std::make_shared<EventDelivery>(
      [&shell](std::vector<QueuedEvent> batch, const std::function<void()>& done) {
        return shell.deliver_batch(std::move(batch), done);
      });
  // One opener, shared by the handle and the preview windows, which send outside addresses to it.
  auto opener = std::make_shared<GioOpener>();
  return AppHandle{.events = std::move(events),
                   .opener = opener,
                   .dialogs = std::make_shared<GtkDialogs>(shell),
                   .desktop = make_desktop(shell),
                   .clock = std::make_shared<SystemClock>(),
                   .preview_windows = std::make_shared<GtkPreviewWindows>(opener, console_to_stdout),
                   .updater = std::make_shared<UpdaterSlot>()};
}

}  // namespace vorn::shell
