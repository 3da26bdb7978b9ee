#include "boxes/box_sink.hpp"

#include "core/event_sink.hpp"

namespace vorn {

void BoxSink::emit(std::string_view name, const Json& payload) const {
  if (events_) events_->emit(name, payload);
}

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
