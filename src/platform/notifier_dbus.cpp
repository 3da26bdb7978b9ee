/*
 * Shows desktop notifications through the Notify method of the Notifications service, on a private
 * D-Bus connection. connection() opens the bus lazily, at the given address or else the session
 * bus, and reopens it once it has closed. It hands each caller its own reference under a mutex.
 * show() builds the arguments, makes one synchronous call and drops that reference. Errors become
 * text with D-Bus's remote error name stripped.
 */
#include "platform/notifier_dbus.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include "platform/glib_error.hpp"

namespace vorn {
namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// The server's own words, without D-Bus's name for the error.
std::string take_dbus_error(GError* error, std::string_view fallback) {
  if (error) g_dbus_error_strip_remote_error(error);
  return take_error(error, fallback);
}

}  // namespace

DbusNotifier::DbusNotifier(std::string bus_address) : bus_address_(std::move(bus_address)) {}

DbusNotifier::~DbusNotifier() {
  if (connection_) g_object_unref(connection_);
}

Result<GDBusConnection*> DbusNotifier::connection() {
  std::lock_guard lock(mutex_);
  // A connection the bus has closed is dropped here and a new one is opened below.
  if (connection_ && g_dbus_connection_is_closed(connection_)) {
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  if (!connection_) {
    GError* error = nullptr;
    gchar* address = bus_address_.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                                          : g_strdup(bus_address_.c_str());
    if (!address) return std::unexpected(take_dbus_error(error, "notifications aren't available"));
    // Our own connection: its closing must not end the program, as the shared one would.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection_) return std::unexpected(take_dbus_error(error, "notifications aren't available"));
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }
  // The caller gets its own reference, so the connection stays alive through its call even if
  // another thread replaces connection_ meanwhile.
  return static_cast<GDBusConnection*>(g_object_ref(connection_));
}

Result<void> DbusNotifier::show(const std::string& title, const std::string& body) {
  auto bus = connection();
  if (!bus) return std::unexpected(bus.error());
  // D-Bus carries only valid UTF-8. The body is markup to the notification
  // server: escaped, it shows as written.
  gchar* valid_title = g_utf8_make_valid(title.c_str(), static_cast<gssize>(title.size()));
  gchar* valid_body = g_utf8_make_valid(body.c_str(), static_cast<gssize>(body.size()));
  // The body is escaped only after it has been made valid UTF-8.
  gchar* escaped = g_markup_escape_text(valid_body, -1);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The hints carry this process's id as sender-pid.
  g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(::getpid()));
  // The arguments follow Notify's signature: app name, replaces_id 0 for a new notification, no
  // icon, the title, the escaped body, no actions, the hints, and an expiry of -1 for the server's
  // default.
  GVariant* args = g_variant_new("(susss@asa{sv}i)", "Vorn", 0u, "", valid_title, escaped,
                                 g_variant_new_strv(nullptr, 0), &hints, -1);
  g_free(escaped);
  g_free(valid_body);
  g_free(valid_title);
  GError* error = nullptr;
  // args is a floating reference, so the call consumes it. The reply's single uint is the
  // notification id; it is unused and freed below.
  GVariant* reply = g_dbus_connection_call_sync(*bus, kServer, kPath, kServer, "Notify", args, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(*bus);
  if (!reply) return std::unexpected(take_dbus_error(error, "the notification couldn't be shown"));
  g_variant_unref(reply);
  return {};
}

}  // namespace vorn
