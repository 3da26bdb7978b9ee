// Commands of this family that are not built yet: each answers after the window guard.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"

namespace vorn::cmd {

CommandResult publish(const CallContext& call, AppState&, PublishArgs) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult publish_unavailable(const CallContext& call, AppState&) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult apps_list(const CallContext& call, AppState&) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult app_delete(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

}  // namespace vorn::cmd
