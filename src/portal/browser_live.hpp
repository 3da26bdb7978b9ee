#pragma once
// The live stream of a browser session an assistant handed over:
// "browser-live" for each event, "browser-live-state" for its state. It ends
// for good when the server refuses or forgets the session, when the session
// moves on, at sign-out, and after seven failed attempts in a row.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "portal/event_stream.hpp"
#include "portal/stream_registry.hpp"
#include "portal/stream_sinks.hpp"

namespace vorn {

struct AppState;

inline constexpr std::string_view kVornUnreachable = "Vorn can\u2019t be reached right now";

struct LiveStreamTask {
  std::string agent_id;
  std::string sid;  // browser session id
  StreamSource source;
  std::shared_ptr<LiveSink> sink;
  std::shared_ptr<const StreamTiming> timing;
};

// "/agents/{agent_id}/proxy/browser/live/{sid}", or nothing when either id fails its check.
std::optional<std::string> live_events_url(std::string_view agent_id, std::string_view sid);

void browser_live_stream(const LiveStreamTask& task);
void spawn_browser_live(StreamRegistry& registry, LiveStreamTask task);

void remove_live_stream(AppState& st, const std::string& sid);
void close_all_live_streams(AppState& st);

}  // namespace vorn
