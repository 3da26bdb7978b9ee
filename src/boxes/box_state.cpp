/*
 * Implements the helpers that change BoxState, each taking the lock of the map it touches and
 * never holding two of those locks at once.
 */
#include "boxes/box_state.hpp"

#include <vector>

namespace vorn {

bool is_project_id(std::string_view text) {
  // Exactly 13 characters, "cp_" plus ten digits; upper-case hex letters fail, so "cp_ABCDEF0123"
  // is refused.
  if (text.size() != 13 || !text.starts_with("cp_")) return false;
  for (char c : text.substr(3))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

PortalAnswer box_error(int status, std::string text) {
  return PortalAnswer{.status = status, .detail = std::move(text), .data = Json{{"from", "box"}}};
}

void forget_box_session(BoxState& boxes, const std::string& pid) {
  std::lock_guard lock(boxes.sessions_mutex);
  boxes.sessions.erase(pid);
}

void remove_box_subscription(BoxState& boxes, const std::string& pid) { boxes.subscriptions.abort(pid); }

void leave_box(BoxState& boxes, const std::string& pid) {
  remove_box_subscription(boxes, pid);
  forget_box_session(boxes, pid);
  std::lock_guard lock(boxes.terminals_mutex);
  // Erasing a terminal destroys its record, which closes its input queue and requests stop on its
  // output wait, both under the terminals lock.
  std::erase_if(boxes.terminals, [&](const auto& entry) { return entry.second.pid == pid; });
}

void close_all_boxes(BoxState& boxes) {
  // Bumped before any map is emptied, so work that compares generations sees the close even while
  // clearing is still under way.
  ++boxes.generation;
  boxes.subscriptions.abort_all();
  {
    std::lock_guard lock(boxes.sessions_mutex);
    boxes.sessions.clear();
  }
  {
    std::lock_guard lock(boxes.origins_mutex);
    boxes.origin_pins.clear();
  }
  {
    std::lock_guard lock(boxes.terminals_mutex);
    boxes.terminals.clear();
  }
}

}  // namespace vorn
