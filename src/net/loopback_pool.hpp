#pragma once
// The loopback server's pool: a fixed number of threads, started as they are
// first needed, for handlers that may block and the answers they stream.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::loopback {

class RequestPool {
 public:
  explicit RequestPool(std::size_t size);

  // Runs `job` on a pool thread; false when none is free and no more could
  // be started. With every thread started, the job waits for the first one
  // free (places ensure that is one whose peer was just dropped).
  bool run(const std::function<std::thread(std::function<void()>)>& start_thread, std::function<void()> job);

  // Lets the threads end once every job has run, and waits for them.
  void join_all();

 private:
  void serve();

  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool ending_ = false;
};

}  // namespace vorn::loopback
