#include "session/registry.hpp"

namespace vorn {

std::optional<SessionEntry> SessionRegistry::find(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void SessionRegistry::set_native_session_id(std::string_view session_id, std::optional<std::string> native_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it != sessions_.end()) it->second.native_session_id = std::move(native_id);
}

void SessionRegistry::forget_native_session_id(std::string_view session_id, std::string_view native_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.native_session_id != native_id) return;
  it->second.native_session_id.reset();
}

bool request_session_stop(SessionRegistry& registry, std::string_view session_id) {
  return registry.locked([&](SessionRegistry::Map& sessions) {
    auto it = sessions.find(session_id);
    if (it == sessions.end() || !it->second.stop) return false;
    it->second.stop->request_stop();
    return true;
  });
}

void session_mark_idle(SessionRegistry& registry, std::string_view session_id) {
  registry.locked([&](SessionRegistry::Map& sessions) {
    auto it = sessions.find(session_id);
    if (it != sessions.end()) it->second.stop.reset();
  });
}

void stop_all_sessions(SessionRegistry& registry) {
  registry.locked([](SessionRegistry::Map& sessions) {
    for (auto& [id, entry] : sessions)
      if (entry.stop) entry.stop->request_stop();
  });
}

}  // namespace vorn
