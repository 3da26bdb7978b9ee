/*
 * Sends each stream task's front-end events through its StreamGate. emit wraps the EventSink call
 * in the gate's send, which drops it once the gate is aborted; the two sink kinds only build each
 * event's name and payload.
 */
#include "portal/stream_sinks.hpp"

#include "core/event_sink.hpp"

namespace vorn {

GatedEvents::GatedEvents(std::shared_ptr<EventSink> events, std::shared_ptr<StreamGate> gate)
    : events_(std::move(events)), gate_(std::move(gate)) {}

void GatedEvents::emit(std::string_view event, const Json& payload) {
  // Without an event sink nothing is sent, and the gate is not consulted.
  if (!events_) return;
  // Runs under the gate's lock, so an abort waits for an emit already in progress to finish.
  gate_->send([&] { events_->emit(event, payload); });
}

void GatedEvents::signed_out() { emit("auth-changed", Json{{"status", "signed_out"}}); }

void AgentSink::agent_event(const std::string& agent_id, const Json& event) {
  emit("agent-event", Json{{"agent_id", agent_id}, {"event", event}});
}

void AgentSink::agent_stream(const std::string& agent_id, std::string_view state) {
  emit("agent-stream", Json{{"agent_id", agent_id}, {"state", state}});
}

void LiveSink::browser_live(const std::string& agent_id, const std::string& sid, const Json& event) {
  emit("browser-live", Json{{"agent_id", agent_id}, {"sid", sid}, {"event", event}});
}

void LiveSink::browser_live_state(const std::string& agent_id, const std::string& sid, std::string_view state,
                                  std::optional<std::string> detail) {
  emit("browser-live-state", Json{{"agent_id", agent_id},
                                  {"sid", sid},
                                  {"state", state},
                                  {"detail", detail ? Json(*detail) : Json(nullptr)}});
}

}  // namespace vorn
