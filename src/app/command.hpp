#pragma once
// What crosses the command channel: an invocation in, one answer out.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "portal/portal_answer.hpp"

namespace vorn {

class EventSink;
class Opener;
class Dialogs;
class Desktop;
class Clock;
class PreviewWindows;
class UpdaterSlot;

// A rejected call: a JSON string (plain text) or a PortalAnswer object.
struct CommandError {
  Json value;
  static CommandError text(std::string message) { return {Json(std::move(message))}; }
  static CommandError portal(const PortalAnswer& answer) { return {answer.to_json()}; }
  std::string message() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

using CommandResult = std::expected<Json, CommandError>;

inline CommandResult fail(std::string message) { return std::unexpected(CommandError::text(std::move(message))); }
inline CommandResult fail(const PortalAnswer& answer) { return std::unexpected(CommandError::portal(answer)); }

// Who called: the label of the calling window, or none for a web view that is not a window.
struct Caller {
  std::string window_label;
  bool is_window = true;
};

struct Invocation {
  std::string command;
  Json args = Json::object();
  bool raw_bytes = false;  // the call carried raw bytes in place of a JSON object
  Caller caller;
  std::function<void(CommandResult)> resolve;  // called exactly once
};

// The application handle: the desktop services the shell provides to command
// bodies and background tasks. Tests give fakes.
struct AppHandle {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<PreviewWindows> preview_windows;
  std::shared_ptr<UpdaterSlot> updater;  // filled by setup when the build carries an update key
};

// What every command body receives first.
struct CallContext {
  const Caller& caller;
  const AppHandle& app;
};

}  // namespace vorn
