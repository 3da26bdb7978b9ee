// Commands of this family that are not built yet: each answers after the window guard.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"

namespace vorn::cmd {

CommandResult page_frame_live(const CallContext& call, bool) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

}  // namespace vorn::cmd
