/*
 * Clears the held browser link under its own mutex, and sends the two change events, each with an
 * empty object as its payload.
 */
#include "macswitch/access_state.hpp"

#include "app/app_state.hpp"
#include "core/event_sink.hpp"

namespace vorn {

void reset_mac_browser_state(AppState&, EventSink& events) { events.emit("mac-browser-changed", Json::object()); }

void reset_mac_browser_link(AppState& st) {
  std::lock_guard lock(st.mac_browser_link.mutex);
  st.mac_browser_link.value.reset();
}

void emit_mac_files_changed(EventSink& events) { events.emit("mac-files-changed", Json::object()); }

}  // namespace vorn
