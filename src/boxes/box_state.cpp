#include "boxes/box_state.hpp"

namespace vorn {

void close_all_boxes(BoxState& boxes) {
  {
    std::lock_guard lock(boxes.subscriptions_mutex);
    for (auto& [pid, sub] : boxes.subscriptions) sub.stop.request_stop();
    boxes.subscriptions.clear();
  }
  {
    std::lock_guard lock(boxes.sessions_mutex);
    boxes.sessions.clear();
  }
  {
    std::lock_guard lock(boxes.origins_mutex);
    boxes.pinned_origins.clear();
  }
  {
    std::lock_guard lock(boxes.terminals_mutex);
    for (auto& [id, term] : boxes.terminals) term.stop.request_stop();
    boxes.terminals.clear();
  }
}

}  // namespace vorn
