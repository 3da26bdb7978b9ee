#pragma once
// A WebSocket client on Boost.Beast for long-lived text connections: ws, or
// wss with SNI and the peer's certificate and host name verified.
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http_client.hpp"

namespace vorn {

// Texts waiting to go out on one connection, bounded in bytes. Any thread may
// push; the connection's loop takes them in order.
class OutgoingTexts {
 public:
  enum class Push { queued, full, closed };
  explicit OutgoingTexts(std::size_t byte_limit) : byte_limit_(byte_limit) {}

  Push push(std::string text);
  // No more texts: what is queued still goes, then the loop closes.
  void close();

  // For the connection's loop.
  struct Next {
    std::optional<std::string> text;
    bool closed = false;  // closed and drained
  };
  Next take();
  void set_wake(std::function<void()> wake);

 private:
  std::mutex mutex_;
  std::deque<std::string> texts_;
  std::size_t queued_bytes_ = 0;
  const std::size_t byte_limit_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// The sending side of an OutgoingTexts; letting it go closes the queue.
class TextSender {
 public:
  explicit TextSender(std::shared_ptr<OutgoingTexts> queue) : queue_(std::move(queue)) {}
  ~TextSender();
  TextSender(TextSender&&) noexcept = default;
  TextSender& operator=(TextSender&& other) noexcept;
  TextSender(const TextSender&) = delete;
  TextSender& operator=(const TextSender&) = delete;
  OutgoingTexts::Push push(std::string text) const;

 private:
  std::shared_ptr<OutgoingTexts> queue_;
};

struct WebSocketRequest {
  std::string url;  // ws:// or wss://
  HttpHeaders headers;
  std::vector<HostRoute> routes;
  std::optional<std::string> ca_pem;  // trusted in place of the system's store (tests)
  std::chrono::milliseconds connect_limit{30000};
  // Quiet for half of it: a ping goes out; quiet for all of it: the connection ends.
  std::chrono::milliseconds idle_limit{60000};
};

enum class WebSocketFailure { invalid, timeout, failed };
struct WebSocketError {
  WebSocketFailure kind;
  std::string detail;
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // Runs on the calling thread until the connection ends: sends the queue's
  // texts as text frames in order, hands every text frame received to
  // `on_text` (other frames are dropped), and once the queue is closed and
  // drained sends a close frame and ends.
  virtual void run(OutgoingTexts& outgoing, const std::function<void(std::string)>& on_text) = 0;
};

// Connects and completes the opening handshake within `connect_limit`.
std::expected<std::unique_ptr<WebSocketConnection>, WebSocketError> connect_websocket(
    const WebSocketRequest& request);

}  // namespace vorn
