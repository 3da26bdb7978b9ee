#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/clock.hpp"

namespace vorn::test {

// A clock that moves only when the test moves it, monotonic and wall time alike.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now_monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns.load()));
  }
  std::int64_t unix_seconds() const override { return unix_s.load(); }
  std::int64_t unix_millis() const override { return unix_s.load() * 1000; }
  void advance(std::chrono::nanoseconds by) {
    mono_ns += by.count();
    unix_s += std::chrono::duration_cast<std::chrono::seconds>(by).count();
  }
  std::atomic<std::int64_t> mono_ns{1'000'000'000'000};
  std::atomic<std::int64_t> unix_s{1'800'000'000};
};

}  // namespace vorn::test
