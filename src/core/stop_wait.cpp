/*
 * Sleeps for the given time on a private condition variable, and the sleep ends early once stop is
 * requested.
 */
#include "core/stop_wait.hpp"

#include <condition_variable>
#include <mutex>

namespace vorn {

bool wait_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace vorn
