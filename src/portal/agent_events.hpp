#pragma once
// The live event stream of one assistant: "agent-event" for each event,
// "agent-stream" for the connection's state, reconnecting until stopped.
#include <memory>
#include <string>

#include "portal/event_stream.hpp"
#include "portal/stream_registry.hpp"
#include "portal/stream_sinks.hpp"

namespace vorn {

struct AppState;

struct AgentStreamTask {
  std::string agent_id;
  StreamSource source;
  std::shared_ptr<AgentSink> sink;
  std::shared_ptr<const StreamTiming> timing;
};

// Runs until the task is aborted or the person turns out to be signed out.
void agent_events_stream(const AgentStreamTask& task);
void spawn_agent_events(StreamRegistry& registry, AgentStreamTask task);

void remove_agent_stream(AppState& st, const std::string& agent_id);
void close_all_agent_streams(AppState& st);

}  // namespace vorn
