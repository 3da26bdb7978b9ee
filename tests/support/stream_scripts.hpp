#pragma once
// Scripted event streams: what the fake server sends, and the pauses a
// stream task asks for between attempts, recorded instead of waited.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "portal/stream_registry.hpp"
#include "support/fake_vorn_server.hpp"

namespace vorn::test {

// The pauses a task asked for; after `limit` of them the task is told it was stopped.
class RecordedPauses {
 public:
  explicit RecordedPauses(std::size_t limit = 100) : limit_(limit) {}
  StreamTiming timing(std::chrono::milliseconds idle_limit = std::chrono::seconds(1)) {
    return StreamTiming{.idle_limit = idle_limit, .pause = [this](std::chrono::seconds delay, const std::stop_token& stop) {
                          std::lock_guard lock(mutex_);
                          seconds_.push_back(static_cast<int>(delay.count()));
                          return seconds_.size() < limit_ && !stop.stop_requested();
                        }};
  }
  std::vector<int> seconds() const {
    std::lock_guard lock(mutex_);
    return seconds_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> seconds_;
  std::size_t limit_;
};

// A server-sent event as the server writes it.
inline std::string sse(std::string_view data, std::string_view event = {}) {
  std::string out;
  if (!event.empty()) out += "event: " + std::string(event) + "\n";
  return out + "data: " + std::string(data) + "\n\n";
}

inline CannedStream stream_of(std::vector<std::string> chunks, bool hold_open = false) {
  CannedStream answer;
  for (auto& chunk : chunks) answer.chunks.emplace_back(std::chrono::milliseconds(0), std::move(chunk));
  answer.hold_open = hold_open;
  return answer;
}

inline CannedStream status_only(unsigned status, std::string body = {}) {
  CannedStream answer{.status = status};
  if (!body.empty()) answer.chunks.emplace_back(std::chrono::milliseconds(0), std::move(body));
  return answer;
}

// A stream in which every connection numbers itself ({"conn": n}, counted in
// `connections`) and sends that event every 20 ms until the client goes.
inline FakeVornServer::Handler numbered_events(std::shared_ptr<std::atomic<int>> connections) {
  return [connections = std::move(connections)](const ServerRequest&) {
    const int n = ++*connections;
    ServerResponse r;
    r.headers.emplace_back("content-type", "text/event-stream");
    r.stream = [n](BodyWriter& out) {
      while (out.write(sse(Json{{"conn", n}}.dump())) && out.sleep_for(std::chrono::milliseconds(20))) {
      }
    };
    return r;
  };
}

}  // namespace vorn::test
