/*
 * Runs tasks on threads that start on demand and end after idling for idle_timeout_. Each worker
 * owns a node in workers_. When it ends, it splices its own std::thread into finished_, where
 * submit or the destructor joins it, so no thread ever joins itself.
 */
#include "app/worker_pool.hpp"

namespace vorn {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::list<std::thread> all;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Workers move themselves to finished_ when they end; wait until all have.
  for (;;) {
    std::unique_lock lock(mutex_);
    all.splice(all.end(), finished_);
    if (workers_.empty()) break;
    // Joins happen with the lock released, because an ending worker needs the lock to move itself
    // into finished_.
    lock.unlock();
    for (auto& t : all)
      if (t.joinable()) t.join();
    all.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  queue_.push_back(std::move(task));
  // A new thread starts whenever queued tasks outnumber idle workers: with 2 idle and 3 queued,
  // one more starts.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  workers_.emplace_back();
  auto self = std::prev(workers_.end());
  *self = std::thread([this, self] { work(self); });
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void WorkerPool::reap_finished_locked() {
  for (auto& t : finished_)
    if (t.joinable()) t.join();
  finished_.clear();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      // Stopping ends a worker only once the queue is empty, so the destructor still sees every
      // queued task run.
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // Destroys the task and whatever it captured before relocking, so captures are not destroyed
    // while the pool's lock is held.
    task = nullptr;
    lock.lock();
  }
  // Hand our own thread object over for joining by someone else.
  finished_.splice(finished_.end(), workers_, self);
}

}  // namespace vorn
