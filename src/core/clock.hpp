/*
 * Abstracts time so that tests can supply it: monotonic time for intervals, plus Unix seconds and
 * milliseconds from the wall clock. SystemClock reads the standard steady and system clocks.
 */
#pragma once
#include <chrono>
#include <cstdint>

namespace vorn {

// Time as the program reads it; tests inject their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now_monotonic() const = 0;
  virtual std::int64_t unix_seconds() const = 0;
  virtual std::int64_t unix_millis() const = 0;
};

class SystemClock final : public Clock {
 public:
  // Unlike the Unix values, this never runs backwards, so intervals should use it.
  std::chrono::steady_clock::time_point now_monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  std::int64_t unix_seconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
  }
  std::int64_t unix_millis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace vorn
