#pragma once
#include <string>

namespace vorn {

struct AppState;
class EventSink;

// The link of an assistant's browser access. This platform never makes one;
// the slot is what sign-out and a change of server drop.
struct MacBrowserLink {
  std::string assistant;
};

// Emits "mac-browser-changed" {} so the front end asks for the browser status again.
void reset_mac_browser_state(AppState& st, EventSink& events);
// Drops the held browser link, if any.
void reset_mac_browser_link(AppState& st);
// Emits "mac-files-changed" {}.
void emit_mac_files_changed(EventSink& events);

}  // namespace vorn
