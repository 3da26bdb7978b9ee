#pragma once
// Wrapping events into numbered envelopes and handing them to the UI event
// "session-event".
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "session/session_event.hpp"

namespace vorn {

class Clock;
class EventSink;

struct SessionEnvelope {
  std::uint32_t v = 1;
  std::string session_id;
  std::uint64_t seq = 0;
  std::uint64_t ts = 0;  // wall-clock milliseconds since 1970
  std::string source;    // the agent's key, or "vorn" for the program's own events
  SessionEvent event;
};

Json session_envelope_json(const SessionEnvelope& envelope);
// Appends the envelope as compact JSON: "v", "session_id", "seq", "ts", "source", "event".
void write_session_envelope(const SessionEnvelope& envelope, std::string& out);

// Takes an envelope by value; may be called from any thread.
using SessionSink = std::function<void(SessionEnvelope)>;

// One counter per session, shared by its registry entry and every emitter of
// its turns, so numbering continues across turns.
using SessionSeq = std::shared_ptr<std::atomic<std::uint64_t>>;
SessionSeq new_session_seq();

// The event source of one turn.
struct SessionEmitter {
  std::string session_id;
  std::string source;
  std::shared_ptr<const SessionSink> sink;
  SessionSeq seq;
  std::shared_ptr<const Clock> clock;
};

// Numbers, stamps and wraps the event, then hands it to the emitter's sink.
// Never fails towards the caller.
void emit_session_event(const SessionEmitter& emitter, std::string_view source, SessionEvent event);

// Emits the envelope object as "session-event" through `events`.
void session_event_sink(EventSink& events, SessionEnvelope envelope);
// `session_event_sink` bound to an event sink, ready to go into an emitter.
std::shared_ptr<const SessionSink> make_session_event_sink(std::shared_ptr<EventSink> events);

}  // namespace vorn
