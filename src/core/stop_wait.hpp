#pragma once
#include <chrono>
#include <stop_token>

namespace vorn {

// Waits `duration` unless a stop is requested first, which ends the wait at
// once. False when stopped.
bool wait_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration);

}  // namespace vorn
