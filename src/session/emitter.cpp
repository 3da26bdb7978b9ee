/*
 * Wraps session events into numbered, timestamped envelopes, hands them to a sink and renders them
 * as JSON. `emit_session_event` takes the next number from the session's shared counter, reads the
 * clock and calls the emitter's sink. `make_session_event_sink` builds a sink that forwards each
 * envelope to an `EventSink` as "session-event", so nothing thrown there reaches the emitter.
 */
#include "session/emitter.hpp"

#include <exception>

#include "core/clock.hpp"
#include "core/event_sink.hpp"

namespace vorn {

Json session_envelope_json(const SessionEnvelope& envelope) {
  Json obj = Json::object();
  obj["v"] = envelope.v;
  obj["session_id"] = envelope.session_id;
  obj["seq"] = envelope.seq;
  obj["ts"] = envelope.ts;
  obj["source"] = envelope.source;
  obj["event"] = session_event_json(envelope.event);
  return obj;
}

void write_session_envelope(const SessionEnvelope& envelope, std::string& out) {
  out += json_compact(session_envelope_json(envelope));
}

// Starts at 0, so the first event emitted through it gets seq 1.
SessionSeq new_session_seq() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// `fetch_add` returns the previous value, so seq starts at 1. An emitter without a counter stamps
// every event 1.
void emit_session_event(const SessionEmitter& emitter, std::string_view source, SessionEvent event) {
  // The number is taken before the clock is read: "seq" orders the stream, "ts" only informs.
  std::uint64_t seq = emitter.seq ? emitter.seq->fetch_add(1) + 1 : 1;
  // Without an injected clock the system clock is read. A reading of zero or less stamps ts 0.
  std::int64_t millis = emitter.clock ? emitter.clock->unix_millis() : SystemClock().unix_millis();
  SessionEnvelope envelope{1,   emitter.session_id, seq, millis > 0 ? static_cast<std::uint64_t>(millis) : 0,
                           std::string(source), std::move(event)};
  // A null sink pointer or an empty function drops the envelope silently.
  if (emitter.sink && *emitter.sink) (*emitter.sink)(std::move(envelope));
}

void session_event_sink(EventSink& events, SessionEnvelope envelope) {
  try {
    events.emit("session-event", session_envelope_json(envelope));
  } catch (const std::exception&) {
    // Emitting never fails towards the caller; an undeliverable event is dropped.
  }
}

// The lambda holds the `EventSink` by shared pointer, so it lives as long as the sink. A null one
// makes every envelope vanish.
std::shared_ptr<const SessionSink> make_session_event_sink(std::shared_ptr<EventSink> events) {
  return std::make_shared<const SessionSink>([events = std::move(events)](SessionEnvelope envelope) {
    if (events) session_event_sink(*events, std::move(envelope));
  });
}

}  // namespace vorn
