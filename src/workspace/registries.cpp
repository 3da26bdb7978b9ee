/*
 * Keeps terminal stop sources and preview servers by id, each map behind its registry's mutex. The
 * preview functions take servers out of the map while the lock is held and call `unblock` only
 * after it is released, so a server's wake-up never runs under the mutex.
 */
#include "workspace/registries.hpp"

namespace vorn {

void stop_all_terminals(TerminalRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  for (auto& [id, entry] : registry.terminals) entry.stop.request_stop();
}

bool stop_preview(PreviewRegistry& registry, const std::string& folder_id, const PreviewServer* only) {
  std::shared_ptr<PreviewServer> server;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.servers.find(folder_id);
    // With `only` given, a different server now registered for the folder is left running, and
    // false is returned.
    if (it == registry.servers.end() || (only && it->second.get() != only)) return false;
    server = std::move(it->second);
    registry.servers.erase(it);
  }
  server->unblock();
  return true;
}

void register_preview(PreviewRegistry& registry, const std::string& folder_id, std::shared_ptr<PreviewServer> server) {
  {
    std::lock_guard lock(registry.mutex);
    // The swap puts the new server in and takes out the one it replaces, which is unblocked
    // outside the lock.
    server.swap(registry.servers[folder_id]);
  }
  if (server) server->unblock();
}

void stop_all_previews(PreviewRegistry& registry) {
  std::map<std::string, std::shared_ptr<PreviewServer>> servers;
  {
    std::lock_guard lock(registry.mutex);
    servers.swap(registry.servers);
  }
  for (auto& [id, server] : servers) server->unblock();
}

}  // namespace vorn
