#include "portal/stream_registry.hpp"

#include "core/stop_wait.hpp"

namespace vorn {

void StreamGate::abort() {
  // The stop first: a send that waits for room on the page while holding the
  // lock ends its wait, so the lock comes free.
  stop_.request_stop();
  std::lock_guard lock(mutex_);
}

void StreamGate::send(const std::function<void()>& send) {
  std::lock_guard lock(mutex_);
  if (!stop_.stop_requested()) send();
}

StreamTiming real_stream_timing() {
  return StreamTiming{.idle_limit = std::chrono::seconds(45),
                      .pause = [](std::chrono::seconds delay, const std::stop_token& stop) {
                        return wait_unless_stopped(stop, delay);
                      }};
}

StreamRegistry::StreamRegistry() : StreamRegistry(real_stream_timing()) {}

StreamRegistry::StreamRegistry(StreamTiming timing) : timing_(std::make_shared<const StreamTiming>(std::move(timing))) {}

StreamRegistry::~StreamRegistry() {
  abort_all();
  std::lock_guard lock(threads_mutex_);
  for (auto& t : threads_) {
    // A task may hold the registry's owner and so be the one that ends it.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

std::uint64_t StreamRegistry::closings() {
  std::lock_guard lock(mutex_);
  return closings_;
}

std::shared_ptr<StreamGate> StreamRegistry::replace(const std::string& key, std::uint64_t closings) {
  std::lock_guard lock(mutex_);
  if (auto it = streams_.find(key); it != streams_.end()) {
    it->second->abort();
    streams_.erase(it);
  }
  if (closings != closings_) return nullptr;
  auto gate = std::make_shared<StreamGate>();
  streams_.emplace(key, gate);
  return gate;
}

bool StreamRegistry::abort(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(key);
  if (it == streams_.end()) return false;
  it->second->abort();
  streams_.erase(it);
  return true;
}

void StreamRegistry::abort_all() {
  std::lock_guard lock(mutex_);
  ++closings_;
  for (auto& [key, gate] : streams_) gate->abort();
  streams_.clear();
}

void StreamRegistry::start(std::function<void()> task) {
  std::lock_guard lock(threads_mutex_);
  // Threads of tasks that ended are joined here, so the list stays as long as the running ones.
  std::erase_if(threads_, [](Thread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), done] {
    task();
    done->store(true);
  });
  threads_.push_back(Thread{std::move(thread), std::move(done)});
}

std::size_t StreamRegistry::size() {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::shared_ptr<const StreamTiming> StreamRegistry::timing() const {
  std::lock_guard lock(mutex_);
  return timing_;
}

void StreamRegistry::set_timing(StreamTiming timing) {
  std::lock_guard lock(mutex_);
  timing_ = std::make_shared<const StreamTiming>(std::move(timing));
}

}  // namespace vorn
