#pragma once
// How stream tasks reach the front end. Each task gets a sink of its own that
// sends through the task's gate: once the task is aborted, nothing more goes out.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "portal/stream_registry.hpp"

namespace vorn {

class EventSink;

class GatedEvents {
 public:
  GatedEvents(std::shared_ptr<EventSink> events, std::shared_ptr<StreamGate> gate);
  std::stop_token stop_token() const { return gate_->stop_token(); }
  // "auth-changed" {"status": "signed_out"}, without looking at the stored tokens.
  void signed_out();

 protected:
  void emit(std::string_view event, const Json& payload);

 private:
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<StreamGate> gate_;
};

class AgentSink : public GatedEvents {
 public:
  using GatedEvents::GatedEvents;
  void agent_event(const std::string& agent_id, const Json& event);      // "agent-event"
  void agent_stream(const std::string& agent_id, std::string_view state);  // "agent-stream"
};

class LiveSink : public GatedEvents {
 public:
  using GatedEvents::GatedEvents;
  void browser_live(const std::string& agent_id, const std::string& sid, const Json& event);  // "browser-live"
  void browser_live_state(const std::string& agent_id, const std::string& sid, std::string_view state,
                          std::optional<std::string> detail = std::nullopt);  // "browser-live-state"
};

}  // namespace vorn
