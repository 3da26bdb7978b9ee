#pragma once
// Sign-in flows under way, each kept in its own slot of AppState. A record is
// fresh for 600 s on the monotonic clock (600 s exactly included); a stale one
// stays in its slot until replaced or cleared and is simply no longer matched.
#include <chrono>
#include <optional>
#include <string>

namespace vorn {

inline constexpr std::chrono::seconds kPendingFlowLifetime{600};

inline bool pending_fresh(std::chrono::steady_clock::time_point started,
                          std::chrono::steady_clock::time_point now) {
  return now - started <= kPendingFlowLifetime;
}

// A single sign-on waiting for the browser's return or for a two-step code.
struct PendingSignIn {
  std::string server;  // the exchange goes here and the tokens are stored for it
  std::string code_verifier;
  std::string state;
  std::optional<std::string> pending_code;  // the callback's code once the server asked for a two-step code
  // The code of the callback whose exchange has started; the same callback
  // delivered again is dropped so one code is never exchanged twice.
  std::optional<std::string> exchanged_code;
  std::chrono::steady_clock::time_point started;
};

// The enrolment token between a "set up two-step sign-in" answer and the end of enrolment.
struct PendingEnroll {
  std::string enroll_token;
  std::optional<std::string> email;  // trimmed, ASCII lower-case; none after a single sign-on
  std::chrono::steady_clock::time_point started;
};

// An account connection waiting for the browser's return.
struct PendingConnect {
  std::string server;  // the completion goes here
  std::string agent_id;
  std::string verifier;
  std::string state;
  std::chrono::steady_clock::time_point started;
};

}  // namespace vorn
