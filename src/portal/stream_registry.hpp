#pragma once
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

namespace vorn {

// Running server-sent-event streams by key (assistant id, live-browser session id).
// Aborting one ends its task at its next wait without a final event.
struct StreamRegistry {
  std::mutex mutex;
  std::map<std::string, std::stop_source> streams;
};

bool abort_stream(StreamRegistry& registry, const std::string& key);
void abort_all_streams(StreamRegistry& registry);

}  // namespace vorn
