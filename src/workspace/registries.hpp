#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace vorn {

struct TerminalEntry {
  std::stop_source stop;
};

struct TerminalRegistry {
  std::mutex mutex;
  std::map<std::string, TerminalEntry> terminals;
};

// Signals every running terminal; waits for none.
void stop_all_terminals(TerminalRegistry& registry);

// A running preview server. `unblock` wakes its serving loop so it ends; the
// server shuts down when its last reference is released.
class PreviewServer {
 public:
  virtual ~PreviewServer() = default;
  virtual void unblock() = 0;
};

struct PreviewRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PreviewServer>> servers;  // by folder id
};

// Unblocks and releases one folder's preview (only while it is `only`, when
// given); false when none ran.
bool stop_preview(PreviewRegistry& registry, const std::string& folder_id, const PreviewServer* only = nullptr);
// Registers a folder's running preview; one it replaces is unblocked.
void register_preview(PreviewRegistry& registry, const std::string& folder_id, std::shared_ptr<PreviewServer> server);
void stop_all_previews(PreviewRegistry& registry);

}  // namespace vorn
