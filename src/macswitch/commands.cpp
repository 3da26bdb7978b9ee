// Commands of this family that are not built yet: each answers after the window guard.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"

namespace vorn::cmd {

CommandResult messages_status(const CallContext& call, AppState&) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult messages_set(const CallContext& call, AppState&, bool, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult messages_open_settings(const CallContext& call, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult mac_browser_status(const CallContext& call, AppState&, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult mac_browser_set(const CallContext& call, AppState&, bool, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult mac_browser_front(const CallContext& call, AppState&, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult mac_files_status(const CallContext& call, AppState&, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult mac_files_set(const CallContext& call, AppState&, bool, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult mac_files_add_folder(const CallContext& call, AppState&, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult mac_files_remove_folder(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult mac_files_open_settings(const CallContext& call) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

}  // namespace vorn::cmd
