// Commands of this family that are not built yet: each answers after the window guard.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"

namespace vorn::cmd {

CommandResult preview_start(const CallContext& call, AppState&, std::string, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult preview_stop(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

}  // namespace vorn::cmd
