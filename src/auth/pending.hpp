#pragma once
#include <chrono>
#include <string>

namespace vorn {

// Sign-in flows under way. A record is fresh for 600 s on the monotonic clock;
// a stale one stays in its slot until replaced or cleared.
struct PendingSignIn {
  std::string state;
  std::string verifier;
  std::chrono::steady_clock::time_point started;
};

struct PendingEnroll {
  std::string token;
  std::string email;
  std::chrono::steady_clock::time_point started;
};

struct PendingConnect {
  std::string state;
  std::string agent_id;
  std::chrono::steady_clock::time_point started;
};

}  // namespace vorn
