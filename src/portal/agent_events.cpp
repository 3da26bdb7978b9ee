#include "portal/agent_events.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "auth/endpoints.hpp"
#include "portal/sse.hpp"

namespace vorn {
namespace {

constexpr std::chrono::seconds kLongestDelay{30};

// The event's data object, with "kind" naming any event other than "message";
// nothing for "hello" and for data that is not a JSON object.
std::optional<Json> agent_event_value(const SseEvent& event) {
  if (event.event == "hello") return std::nullopt;
  auto value = parse_json(event.data);
  if (!value || !value->is_object()) return std::nullopt;
  if (event.event != "message") (*value)["kind"] = event.event;  // in place when present, else last
  return std::move(*value);
}

}  // namespace

void agent_events_stream(const AgentStreamTask& task) {
  const std::stop_token stop = task.sink->stop_token();
  const std::string address = task.source.base + endpoints::agent_events(task.agent_id);
  std::chrono::seconds delay{1};
  while (!stop.stop_requested()) {
    task.sink->agent_stream(task.agent_id, "connecting");
    SseReadState reading;  // its got_data: a chunk arrived on this connection
    const StreamAnswer answer{
        .on_status =
            [&](int status) {
              if (status < 200 || status > 299) return false;
              task.sink->agent_stream(task.agent_id, "open");
              return true;
            },
        .on_body =
            [&](std::string_view chunk) {
              for (const SseEvent& event : feed_sse_chunk(reading, chunk)) {
                if (auto value = agent_event_value(event)) task.sink->agent_event(task.agent_id, *value);
              }
              return reading.held_bytes() <= kStreamBufferLimit;
            },
    };
    const AttemptResult attempt = open_event_stream(address, task.source, answer, stop, task.timing->idle_limit);
    if (stop.stop_requested()) return;
    if (attempt.end == AttemptEnd::signed_out) {
      task.sink->agent_stream(task.agent_id, "closed");
      task.sink->signed_out();
      return;
    }
    // Any chunk counts, a keep-alive comment too: a quiet stream cut by a
    // proxy now and then is healthy, and the 1 s floor bounds the reconnects.
    if (reading.got_data) delay = std::chrono::seconds(1);
    task.sink->agent_stream(task.agent_id, "connecting");
    if (!task.timing->pause(delay, stop)) return;
    delay = std::min(delay * 2, kLongestDelay);
  }
}

void spawn_agent_events(StreamRegistry& registry, AgentStreamTask task) {
  registry.start([task = std::move(task)] { agent_events_stream(task); });
}

void remove_agent_stream(AppState& st, const std::string& agent_id) { st.agent_streams.abort(agent_id); }

void close_all_agent_streams(AppState& st) { st.agent_streams.abort_all(); }

}  // namespace vorn
