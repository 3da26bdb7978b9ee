// Commands of this family that are not built yet: each answers after the window guard.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"

namespace vorn::cmd {

CommandResult events_open(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult events_close(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult browser_live_open(const CallContext& call, AppState&, std::string, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult browser_live_close(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

}  // namespace vorn::cmd
