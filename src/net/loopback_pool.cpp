/*
 * Queues jobs and starts threads only as needed, up to size_; each thread loops in serve, taking
 * jobs in order under the mutex and running them unlocked. join_all sets ending_, and threads exit
 * once the queue is empty.
 */
#include "net/loopback_pool.hpp"

#include <algorithm>
#include <utility>

namespace vorn::loopback {

RequestPool::RequestPool(std::size_t size) : size_(std::max<std::size_t>(size, 1)) {}

bool RequestPool::run(const std::function<std::thread(std::function<void()>)>& start_thread, std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // No new thread while idle threads can cover every queued job, or once size_ are running; a
  // sleeping one is woken instead.
  if (idle_ >= jobs_.size() || threads_.size() >= size_) {
    changed_.notify_one();
    return true;
  }
  auto loop = [this] { serve(); };
  try {
    threads_.push_back(start_thread ? start_thread(loop) : std::thread(loop));
  } catch (...) {
    // The lock is still held, so the back is this job.
    jobs_.pop_back();
    return false;
  }
  return true;
}

void RequestPool::join_all() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    changed_.notify_all();
    all.swap(threads_);
  }
  for (auto& thread : all)
    if (thread.joinable()) thread.join();
}

void RequestPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    changed_.wait(lock, [&] { return !jobs_.empty() || ending_; });
    --idle_;
    // Reached empty only when ending_ is set, so queued jobs still run before exit.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace vorn::loopback
