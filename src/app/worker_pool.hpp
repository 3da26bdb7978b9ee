#pragma once
// Runs asynchronous commands. A task never waits for a free worker: when all
// are busy a new one starts, so a long call (a 300-second download) cannot
// starve the others. Idle workers end after a while.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vorn {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~WorkerPool();  // finishes queued tasks, then joins every worker
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  std::size_t worker_count() const;

 private:
  void work(std::list<std::thread>::iterator self);
  void reap_finished_locked();

  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> workers_;
  std::list<std::thread> finished_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vorn
