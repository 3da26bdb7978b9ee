#include "portal/stream_registry.hpp"

namespace vorn {

bool abort_stream(StreamRegistry& registry, const std::string& key) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.streams.find(key);
  if (it == registry.streams.end()) return false;
  it->second.request_stop();
  registry.streams.erase(it);
  return true;
}

void abort_all_streams(StreamRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  for (auto& [key, stop] : registry.streams) stop.request_stop();
  registry.streams.clear();
}

}  // namespace vorn
