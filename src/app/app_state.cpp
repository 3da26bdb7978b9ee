/*
 * Resets shared application state. One helper empties the pending sign-in slots, each under its
 * own mutex. The other asks each registry to stop its work.
 */
#include "app/app_state.hpp"

#include "portal/agent_events.hpp"
#include "portal/browser_live.hpp"

namespace vorn {

void clear_pending_slots(AppState& st) {
  {
    std::lock_guard lock(st.pending_sso.mutex);
    st.pending_sso.value.reset();
  }
  {
    std::lock_guard lock(st.pending_enroll.mutex);
    st.pending_enroll.value.reset();
  }
  std::lock_guard lock(st.pending_connect.mutex);
  st.pending_connect.value.reset();
}

void stop_all_work(AppState& st) {
  if (st.sessions) stop_all_sessions(*st.sessions);
  if (st.terminals) stop_all_terminals(*st.terminals);
  stop_all_previews(st.previews);
  close_all_agent_streams(st);
  close_all_live_streams(st);
  if (st.boxes) close_all_boxes(*st.boxes);
}

}  // namespace vorn
