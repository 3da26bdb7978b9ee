// Commands of this family that are not built yet: each answers after the window guard.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"

namespace vorn::cmd {

CommandResult app_state(const CallContext& call, AppState&) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult settings_set_options(const CallContext& call, AppState&, OptFlag, std::optional<AgentKind>, OptFlag) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult settings_set_server(const CallContext& call, AppState&, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult set_demo(const CallContext& call, AppState&, bool) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult set_badge(const CallContext& call, std::uint32_t) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult open_vorn_page(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult open_link(const CallContext& call, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult feedback_snapshot(const CallContext& call) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

}  // namespace vorn::cmd
