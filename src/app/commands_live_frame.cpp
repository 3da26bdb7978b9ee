// The front end switches the live-page frame on when it opens its first live
// page and off when the last one closes.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "context/live_frame.hpp"

namespace vorn::cmd {

CommandResult page_frame_live(const CallContext& call, bool live) {
  if (auto refused = main_window_guard(call)) return *refused;
  live_frame_flag.store(live);
  return Json(nullptr);
}

}  // namespace vorn::cmd
