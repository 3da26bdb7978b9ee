/*
 * Wall time stays at the stored second count until a test changes it, while monotonic time follows
 * the real steady clock, so waits still elapse.
 */
#pragma once
#include <atomic>
#include <cstdint>

#include "core/clock.hpp"

namespace vorn::test {

// A clock whose wall time the test sets.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t unix_seconds) : seconds(unix_seconds) {}
  std::chrono::steady_clock::time_point now_monotonic() const override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_seconds() const override { return seconds.load(); }
  // Milliseconds are always whole seconds: 1700 gives 1700000.
  std::int64_t unix_millis() const override { return seconds.load() * 1000; }
  std::atomic<std::int64_t> seconds;
};

}  // namespace vorn::test
