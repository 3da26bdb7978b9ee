#include "macswitch/access_state.hpp"

#include "app/app_state.hpp"
#include "core/event_sink.hpp"

namespace vorn {
namespace {

void clear_cached_answers(AppState& st) {
  {
    std::lock_guard lock(st.mac_files_answer.mutex);
    st.mac_files_answer.value.reset();
  }
  std::lock_guard lock(st.mac_browser_answer.mutex);
  st.mac_browser_answer.value.reset();
}

}  // namespace

void reset_mac_browser_state(AppState& st, EventSink& events) {
  clear_cached_answers(st);
  events.emit("mac-browser-changed", Json::object());
}

void reset_mac_browser_link(AppState& st) {
  std::lock_guard link_lock(st.mac_browser_link.mutex);
  clear_cached_answers(st);
  st.mac_browser_link.value.reset();
}

}  // namespace vorn
