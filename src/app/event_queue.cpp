#include "app/event_queue.hpp"

#include <utility>

namespace vorn {
namespace {

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool is_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// A terminal's output chunk: {"type": "output", "term_id", "stream", "data"} and nothing else.
bool is_output_chunk(std::string_view name, const Json& payload) {
  return name == "terminal-event" && payload.is_object() && payload.size() == 4 && payload.value("type", "") == "output" &&
         is_text(payload, "term_id") && is_text(payload, "stream") && is_text(payload, "data");
}

}  // namespace

EventQueue::EventQueue(std::size_t bound_bytes, std::size_t merge_limit)
    : bound_(bound_bytes), merge_limit_(merge_limit) {}

bool EventQueue::push(std::string_view name, const Json& payload, const std::stop_token* wait_stop) {
  // The text is written before the lock, on the producer's thread.
  Entry entry{.name = std::string(name)};
  if (payload.is_object() && name == "terminal-event" && is_text(payload, "term_id"))
    entry.term_id = payload["term_id"].get<std::string>();
  if (is_output_chunk(name, payload)) {
    entry.stream = payload["stream"].get<std::string>();
    const std::string quoted = compact(payload["data"]);
    entry.data = quoted.substr(1, quoted.size() - 2);
    entry.text = R"({"type":"output","term_id":)" + compact(payload["term_id"]) + R"(,"stream":)" +
                 compact(payload["stream"]) + R"(,"data":")";
  } else {
    entry.text = compact(payload);
  }

  std::unique_lock lock(mutex_);
  if (wait_stop) room_.wait(lock, *wait_stop, [this] { return bytes_ < bound_ || closed_; });
  if (closed_) return false;
  if (!entry.stream.empty() && merge_output(entry.term_id, entry.stream, entry.data)) return false;
  bytes_ += entry.size();
  if (!entry.term_id.empty()) last_of_terminal_[entry.term_id] = front_seq_ + entries_.size();
  entries_.push_back(std::move(entry));
  return !std::exchange(wake_pending_, true);
}

bool EventQueue::merge_output(const std::string& term_id, const std::string& stream, std::string_view escaped) {
  auto last = last_of_terminal_.find(term_id);
  if (last == last_of_terminal_.end()) return false;
  Entry& entry = entries_[last->second - front_seq_];
  // Only onto this terminal's latest event, so its exit and its other stream keep their order.
  if (entry.stream != stream || entry.data.size() + escaped.size() > merge_limit_) return false;
  entry.data += escaped;
  bytes_ += escaped.size();
  return true;
}

std::vector<QueuedEvent> EventQueue::take(std::size_t budget) {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    std::size_t used = 0;
    while (!entries_.empty()) {
      Entry& entry = entries_.front();
      if (!taken.empty() && used + entry.size() > budget) break;
      used += entry.size();
      bytes_ -= entry.size();
      if (auto last = last_of_terminal_.find(entry.term_id);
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
    if (!entry.stream.empty()) entry.text += entry.data + "\"}";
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
