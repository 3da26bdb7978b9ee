#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace vorn {

struct AppState;
class EventSink;

// The messages bridge; on this platform it never runs, so the record stays empty.
struct MessagesState {
  std::optional<std::string> problem;
  std::optional<std::int64_t> last_sync;
  std::uint64_t imported = 0;
  std::uint64_t sent = 0;
  bool running = false;
};

// The link of an assistant's browser access; empty throughout on this platform.
struct MacBrowserLink {
  std::string assistant;
};

// Empties both cached access answers and emits "mac-browser-changed" {}.
void reset_mac_browser_state(AppState& st, EventSink& events);
// Empties both cached answers and drops the held browser link.
void reset_mac_browser_link(AppState& st);

}  // namespace vorn
