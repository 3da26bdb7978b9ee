#pragma once
// The UI events on their way to the page: filled from any thread, emptied in
// batches by the shell. Its bound in bytes holds back the producers that may
// wait (the readers of a child's output), so a flood stops being read instead
// of piling up in memory; producers that must not wait pass the bound, and so
// does a waiting producer once its stop is requested.
// Consecutive output chunks of one terminal stream (a local terminal's
// "terminal-event", a box terminal's "box-pty") are merged into one event;
// every other event keeps its own place and its own payload.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vorn {

struct QueuedEvent {
  std::string name;
  std::string payload;  // compact JSON
};

class EventQueue {
 public:
  // `bound_bytes`: the queued payload text at which waiting producers wait;
  // `merge_limit`: the largest output chunk that merging builds.
  EventQueue(std::size_t bound_bytes, std::size_t merge_limit);

  // Adds one event. With a `wait_stop`, first waits until the queue is below
  // its bound, it is closed or that stop is requested; without one, never
  // waits. True when the consumer has to be woken: nothing was pending for it.
  bool push(std::string_view name, const Json& payload, const std::stop_token* wait_stop);

  // Takes events from the front in order: the first one whatever its size,
  // then more while the batch stays within `budget` bytes of payload text. Once it
  // leaves the queue empty, the next push wakes the consumer again.
  std::vector<QueuedEvent> take(std::size_t budget);

  bool empty() const;
  std::size_t bytes() const;

  // The program is ending: no producer waits any more and later events are dropped.
  void close();

 private:
  struct Entry {
    std::string name;
    std::string text;      // the payload, or an output chunk's payload up to its data
    std::string data;      // an output chunk's data, already escaped for a JSON string
    std::string terminal;  // the event name and term_id of a terminal's event; empty for others
    std::string stream;    // of a local terminal's output chunk
    bool chunk = false;    // an output chunk, which later chunks may join
    std::size_t size() const { return text.size() + data.size(); }
  };

  bool merge_output(const Entry& chunk);

  const std::size_t bound_;
  const std::size_t merge_limit_;
  mutable std::mutex mutex_;
  std::condition_variable_any room_;
  std::deque<Entry> entries_;
  std::uint64_t front_seq_ = 0;  // the number of entries_.front(); numbers only grow
  std::map<std::string, std::uint64_t> last_of_terminal_;  // by Entry::terminal
  std::size_t bytes_ = 0;
  bool wake_pending_ = false;
  bool closed_ = false;
};

}  // namespace vorn
