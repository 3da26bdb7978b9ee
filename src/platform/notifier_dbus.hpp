#pragma once
// System notifications through the notification server's own D-Bus
// interface (org.freedesktop.Notifications), sent from the caller's thread
// over a connection of their own: a slow or hung server holds up only the
// caller that waits for its answer, never the window's thread.
#include <memory>
#include <mutex>
#include <string>

#include "core/json.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace vorn {

class DbusNotifier {
 public:
  // `bus_address` empty: the session bus.
  explicit DbusNotifier(std::string bus_address = {});
  ~DbusNotifier();
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  // Shows a notification titled `title` (plain text) with `body` (escaped, so
  // its markup shows as written). Answers once the server has, with its error
  // text when it refuses or does not answer in D-Bus's time (25 seconds).
  // Safe from any thread; not to be called on the window's thread.
  Result<void> show(const std::string& title, const std::string& body);

 private:
  Result<GDBusConnection*> connection();  // a new reference

  const std::string bus_address_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace vorn
