#pragma once
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/json.hpp"

namespace vorn {

struct BoxSubscription {
  std::stop_source stop;
};

struct BoxTerminal {
  std::stop_source stop;
};

// The four maps of box state, each behind its own mutex.
struct BoxState {
  std::mutex subscriptions_mutex;
  std::map<std::string, BoxSubscription> subscriptions;  // by project id
  std::mutex sessions_mutex;
  std::map<std::string, Json> sessions;  // resolved box sessions by project id
  std::mutex origins_mutex;
  std::map<std::string, std::string> pinned_origins;
  std::mutex terminals_mutex;
  std::map<std::string, BoxTerminal> terminals;
};

// Aborts every subscription and empties all four maps, one lock at a time.
void close_all_boxes(BoxState& boxes);

}  // namespace vorn
