#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vorn {

// The abort handle of one stream task, shared by its registry entry and its
// sink. A send checks for the abort under the lock that abort() takes, so once
// abort() has returned the task sends nothing more.
class StreamGate {
 public:
  void abort();
  std::stop_token stop_token() const { return stop_.get_token(); }
  // Runs `send` unless the task was aborted.
  void send(const std::function<void()>& send);

 private:
  std::mutex mutex_;
  std::stop_source stop_;
};

// How stream tasks wait. Tests shorten the limits and record the pauses.
struct StreamTiming {
  std::chrono::milliseconds idle_limit{45000};
  // The wait for an answer's head, when it is not the idle limit.
  std::optional<std::chrono::milliseconds> head_limit;
  // The pause between attempts; false when the task was stopped meanwhile.
  std::function<bool(std::chrono::seconds, const std::stop_token&)> pause;
};
StreamTiming real_stream_timing();

// Running server-sent-event streams by key (assistant id, live-browser session
// id, a box's project id), and the threads of their tasks.
class StreamRegistry {
 public:
  StreamRegistry();
  explicit StreamRegistry(StreamTiming timing);
  ~StreamRegistry();  // aborts every stream and waits for its thread
  StreamRegistry(const StreamRegistry&) = delete;
  StreamRegistry& operator=(const StreamRegistry&) = delete;

  // Counts how often every stream was closed; read it before anything the new
  // stream depends on (server, tokens).
  std::uint64_t closings();
  // Aborts the key's stream and registers a gate for a new one, before its
  // task starts. Nothing when every stream was closed since `closings` was
  // read: that close must end the new stream too.
  std::shared_ptr<StreamGate> replace(const std::string& key, std::uint64_t closings);
  // Aborts and removes the key's stream; false when there was none.
  bool abort(const std::string& key);
  void abort_all();
  // Runs a task on a thread of its own.
  void start(std::function<void()> task);
  std::size_t size();

  std::shared_ptr<const StreamTiming> timing() const;
  void set_timing(StreamTiming timing);

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<StreamGate>> streams_;
  std::uint64_t closings_ = 0;
  std::shared_ptr<const StreamTiming> timing_;
  std::mutex threads_mutex_;
  std::vector<Thread> threads_;
};

}  // namespace vorn
