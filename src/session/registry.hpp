#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace vorn {

// A running turn as the registry sees it: the runner owns the child and
// watches `stop`.
struct SessionEntry {
  std::stop_source stop;
};

class SessionRegistry {
 public:
  explicit SessionRegistry(std::optional<std::filesystem::path> home) : home_(std::move(home)) {}
  const std::optional<std::filesystem::path>& home() const { return home_; }

  std::mutex mutex;
  std::map<std::string, SessionEntry> sessions;

 private:
  std::optional<std::filesystem::path> home_;
};

// Signals every running session; waits for none and removes nothing.
void stop_all_sessions(SessionRegistry& registry);

}  // namespace vorn
