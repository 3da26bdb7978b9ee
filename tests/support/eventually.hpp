#pragma once
// Waiting, by polling, for something another thread or process brings about.
#include <chrono>
#include <functional>
#include <thread>

namespace vorn::testing {

// Waits (polling) until `done` holds or `limit` has passed; the last answer.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vorn::testing
