// Commands of this family that are not built yet: each answers after the window guard.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"

namespace vorn::cmd {

CommandResult update_check(const CallContext& call) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult update_install(const CallContext& call, AppState&) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult notify(const CallContext& call, AppState&, std::string, std::string, std::optional<ApprovalRef>, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

}  // namespace vorn::cmd
