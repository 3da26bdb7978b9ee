/*
 * Holds UI events as ready JSON text in a deque bounded in bytes, for the shell to drain in
 * batches. push serialises outside the lock and may wait for room. It then either merges an output
 * chunk into its terminal's newest entry or appends a new entry. take hands out whole events and
 * wakes waiting producers. Each entry's number is front_seq_ plus its position, and
 * last_of_terminal_ maps a terminal key to the number of its newest entry, which is how a chunk
 * finds what it may join.
 */
#include "app/event_queue.hpp"

#include <utility>

namespace vorn {
namespace {

// dump(-1) adds no whitespace, and invalid UTF-8 is replaced instead of throwing, so a bad byte in
// a child's output cannot make a push fail.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool is_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

bool is_terminal_event(std::string_view name) { return name == "terminal-event" || name == "box-pty"; }

// A terminal's output chunk and nothing else: {"type": "output", "term_id",
// "stream", "data"} of a local terminal, {"type": "output", "term_id", "data"}
// of a box terminal.
bool is_output_chunk(std::string_view name, const Json& payload) {
  const bool local = name == "terminal-event";
  // The exact key count turns away an output event that carries any extra field, because the
  // rebuilt text keeps only these keys: 4 for a local terminal, 3 for a box terminal.
  if (!is_terminal_event(name) || !payload.is_object() || payload.size() != (local ? 4u : 3u)) return false;
  return payload.value("type", "") == "output" && is_text(payload, "term_id") && is_text(payload, "data") &&
         (!local || is_text(payload, "stream"));
}

}  // namespace

EventQueue::EventQueue(std::size_t bound_bytes, std::size_t merge_limit)
    : bound_(bound_bytes), merge_limit_(merge_limit) {}

bool EventQueue::push(std::string_view name, const Json& payload, const std::stop_token* wait_stop) {
  // The text is written before the lock, on the producer's thread.
  Entry entry{.name = std::string(name)};
  if (payload.is_object() && is_terminal_event(name) && is_text(payload, "term_id"))
    entry.terminal = entry.name + ' ' + payload["term_id"].get<std::string>();
  if (is_output_chunk(name, payload)) {
    entry.chunk = true;
    const std::string quoted = compact(payload["data"]);
    // The data is dumped as a JSON string and its two quotes are stripped, which leaves escaped
    // text that later chunks can be appended to; take closes it.
    entry.data = quoted.substr(1, quoted.size() - 2);
    entry.text = R"({"type":"output","term_id":)" + compact(payload["term_id"]);
    if (payload.contains("stream")) {
      entry.stream = payload["stream"].get<std::string>();
      entry.text += R"(,"stream":)" + compact(payload["stream"]);
    }
    entry.text += R"(,"data":")";
  } else {
    entry.text = compact(payload);
  }

  std::unique_lock lock(mutex_);
  // A stop request also ends the wait, and the event is then queued past the bound.
  if (wait_stop) room_.wait(lock, *wait_stop, [this] { return bytes_ < bound_ || closed_; });
  if (closed_) return false;
  // A merged chunk returns false because it joined an entry that is still queued, so a wake is
  // already pending.
  if (entry.chunk && merge_output(entry)) return false;
  bytes_ += entry.size();
  // For example, front_seq_ 10 with 3 entries queued gives the new entry number 13.
  if (!entry.terminal.empty()) last_of_terminal_[entry.terminal] = front_seq_ + entries_.size();
  entries_.push_back(std::move(entry));
  // Only the push that finds no wake pending returns true, so one wake covers every push until
  // take empties the queue.
  return !std::exchange(wake_pending_, true);
}

bool EventQueue::merge_output(const Entry& chunk) {
  auto last = last_of_terminal_.find(chunk.terminal);
  if (last == last_of_terminal_.end()) return false;
  // Numbers minus front_seq_ give the deque index, and the numbers stay valid as the front is
  // popped.
  Entry& entry = entries_[last->second - front_seq_];
  // Only onto this terminal's latest event, so its exit and its other stream keep their order.
  if (!entry.chunk || entry.stream != chunk.stream || entry.data.size() + chunk.data.size() > merge_limit_)
    return false;
  entry.data += chunk.data;
  // Only the data grows here; bytes_ takes the added bytes so the bound still matches the queued
  // text.
  bytes_ += chunk.data.size();
  return true;
}

std::vector<QueuedEvent> EventQueue::take(std::size_t budget) {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    std::size_t used = 0;
    while (!entries_.empty()) {
      Entry& entry = entries_.front();
      // The first entry is always taken, so an entry larger than the budget still leaves. With
      // budget 100 and entries of 150 and 20, only the 150 goes.
      if (!taken.empty() && used + entry.size() > budget) break;
      used += entry.size();
      bytes_ -= entry.size();
      // The map entry is erased only when it points at this front entry; a newer entry of the same
      // terminal keeps it.
      if (auto last = last_of_terminal_.find(entry.terminal);
          last != last_of_terminal_.end() && last->second == front_seq_)
        last_of_terminal_.erase(last);
      taken.push_back(std::move(entry));
      entries_.pop_front();
      ++front_seq_;
    }
    if (entries_.empty()) wake_pending_ = false;
  }
  room_.notify_all();

  std::vector<QueuedEvent> out;
  out.reserve(taken.size());
  for (auto& entry : taken) {
    // The chunk is closed only now that no more merging can happen: text ends in "data":" and the
    // data plus "} completes the object.
    if (entry.chunk) entry.text += entry.data + "\"}";
    out.push_back(QueuedEvent{std::move(entry.name), std::move(entry.text)});
  }
  return out;
}

bool EventQueue::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

std::size_t EventQueue::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
}

}  // namespace vorn
