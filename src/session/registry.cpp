#include "session/registry.hpp"

namespace vorn {

void stop_all_sessions(SessionRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  for (auto& [id, entry] : registry.sessions) entry.stop.request_stop();
}

}  // namespace vorn
