// Commands of this family that are not built yet: each answers after the window guard.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"

namespace vorn::cmd {

CommandResult box_connect(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult box_call(const CallContext& call, AppState&, std::string, BoxReq, std::optional<std::int64_t>) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult box_events_open(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult box_events_close(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult box_pty_open(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult box_pty_input(const CallContext& call, AppState&, std::string, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult box_pty_close(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult box_preview_open(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult box_leave(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

}  // namespace vorn::cmd
