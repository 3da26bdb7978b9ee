/*
 * Sends box UI events through a shared EventSink, optionally through a StreamGate: every public
 * method builds its payload and passes it to emit, which drops it when there is no sink, sends it
 * straight on without a gate, and otherwise hands the sending to the gate.
 */
#include "boxes/box_sink.hpp"

#include "core/event_sink.hpp"
#include "portal/stream_registry.hpp"

namespace vorn {

BoxSink::BoxSink(std::shared_ptr<EventSink> events, std::shared_ptr<StreamGate> gate)
    : events_(std::move(events)), gate_(std::move(gate)) {}

void BoxSink::emit(std::string_view name, const Json& payload) const {
  if (!events_) return;
  if (!gate_) return events_->emit(name, payload);
  gate_->send([&] { events_->emit(name, payload); });
}

// A default-constructed std::stop_token has no stop state, so stop_requested never turns true for
// a sink built without a gate.
std::stop_token BoxSink::stop_token() const { return gate_ ? gate_->stop_token() : std::stop_token{}; }

void BoxSink::box_event(const std::string& pid, const Json& event) const {
  emit("box-event", Json{{"pid", pid}, {"event", event}});
}

void BoxSink::box_stream(const std::string& pid, std::string_view state) const {
  emit("box-stream", Json{{"pid", pid}, {"state", state}});
}

void BoxSink::box_pty(const Json& pty_event) const { emit("box-pty", pty_event); }

void BoxSink::signed_out() const { emit("auth-changed", Json{{"status", "signed_out"}}); }

Json box_pty_output(const std::string& term_id, std::string data) {
  return Json{{"type", "output"}, {"term_id", term_id}, {"data", std::move(data)}};
}

Json box_pty_closed(const std::string& term_id) { return Json{{"type", "closed"}, {"term_id", term_id}}; }

}  // namespace vorn
