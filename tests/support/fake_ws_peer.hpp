#pragma once
// A box on 127.0.0.1 for the terminal's tests, plain or over TLS with a test
// certificate: plain HTTP requests go to `http`, and each WebSocket runs the
// test's script on a thread of its own, which reads and writes frames one at
// a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "support/test_ca.hpp"

namespace vorn::test {

class WsPeerConnection {
 public:
  virtual ~WsPeerConnection() = default;
  struct Frame {
    bool text = true;
    std::string data;
  };
  // The next data frame; none once the client closed (then `close_received`) or the connection broke.
  virtual std::optional<Frame> read() = 0;
  virtual bool send_text(const std::string& data) = 0;
  virtual bool send_binary(const std::string& data) = 0;
  virtual void close() = 0;
  bool close_received = false;
  // Whether the client's close frame carried neither code nor reason.
  bool close_was_bare = false;
  // Waits without reading (so no ping is answered) until the peer stops.
  void stay_silent();
  // Called on the peer's thread for each ping read (read() answers it).
  std::function<void()> on_ping;

  std::atomic<bool>* stopping = nullptr;
};

class FakeWsPeer {
 public:
  // What the peer does with an upgrade request.
  enum class Mode { accept, refuse_upgrade, never_answer };
  using Script = std::function<void(WsPeerConnection&)>;
  struct HttpAnswer {
    unsigned status = 404;
    std::string body;  // JSON
  };
  using HttpHandler = std::function<HttpAnswer(const std::string& method, const std::string& target,
                                               const HttpHeaders& headers, const std::string& body)>;

  explicit FakeWsPeer(Script script, std::optional<TestIdentity> tls = std::nullopt, Mode mode = Mode::accept,
                      HttpHandler http = nullptr);
  ~FakeWsPeer();

  std::uint16_t port() const { return port_; }
  struct Upgrade {
    std::string target;
    HttpHeaders headers;
  };
  std::vector<Upgrade> upgrades() const;
  // Waits until `n` scripts have returned.
  bool wait_finished(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace vorn::test
