#pragma once
// All box state of the program: cached box sessions, pinned code origins,
// running event streams and open terminals, each map behind its own lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "net/websocket_client.hpp"
#include "portal/portal_answer.hpp"
#include "portal/stream_registry.hpp"

namespace vorn {

// One resolved box session of a project.
struct BoxSession {
  std::string server;  // the server base address it was resolved through
  std::string code_origin;
  std::string token;
  std::string preview_origin;
  std::chrono::steady_clock::time_point created;
  std::optional<std::string> signin_url;  // only on a fresh resolve, never in the cache
};

// Stops its source when dropped.
class StopWhenDropped {
 public:
  StopWhenDropped() = default;
  ~StopWhenDropped() { source_.request_stop(); }
  StopWhenDropped(StopWhenDropped&&) noexcept = default;
  StopWhenDropped& operator=(StopWhenDropped&& other) noexcept {
    source_.request_stop();
    source_ = std::move(other.source_);
    return *this;
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

struct BoxTerminal {
  std::string pid;
  TextSender input;  // dropping the record closes the queue and so ends the terminal
  // Dropping the record also ends a wait of the terminal's output for the
  // page, so the pump gets to closing the connection.
  StopWhenDropped output_wait;
};

// Times and waits of box work, fixed in the program and shortened by tests.
struct BoxTiming {
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  std::chrono::milliseconds pty_connect_limit{30000};
  std::chrono::milliseconds pty_idle_limit{60000};
};

// The event stream's limits (30 s for the head, 120 s between chunks) and its
// pauses between attempts.
StreamTiming box_stream_timing();

struct BoxState {
  StreamRegistry subscriptions{box_stream_timing()};  // event stream tasks by project id
  std::mutex sessions_mutex;
  std::map<std::string, BoxSession> sessions;  // by project id
  std::mutex origins_mutex;
  std::map<std::string, std::string> origin_pins;  // "<server> <project id>" to code origin
  std::mutex terminals_mutex;
  std::map<std::string, BoxTerminal> terminals;  // by terminal id
  // Moves at every close_all_boxes: work begun before it stores nothing after it.
  std::atomic<std::uint64_t> generation{0};
  BoxTiming timing;
};

// "cp_" and ten lower-case hexadecimal digits.
bool is_project_id(std::string_view text);

// A failure that comes from the box: data {"from": "box"}.
PortalAnswer box_error(int status, std::string text);

void forget_box_session(BoxState& boxes, const std::string& pid);
// Takes out the project's event stream, if any, and stops its task.
void remove_box_subscription(BoxState& boxes, const std::string& pid);
// The project's stream, terminals and cached session; its pin stays.
void leave_box(BoxState& boxes, const std::string& pid);
// Stops every stream and terminal and empties all four maps, one lock at a time.
void close_all_boxes(BoxState& boxes);

}  // namespace vorn
