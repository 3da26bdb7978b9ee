#pragma once
// An in-process stand-in for the Vorn server on 127.0.0.1, scripted per test.
// It records every request it receives. Adding a route is one line:
//   server.on("POST", "/api/portal/login", FakeVornServer::reply(200, {{"ok", true}}));
// A "*" segment in a route path matches any one path segment.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/credential_store.hpp"
#include "core/json.hpp"
#include "net/loopback_server.hpp"

namespace vorn::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  HttpHeaders headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  Json json() const;  // the body as JSON (null when it is not)
};

// A scripted answer: status, headers and body, optionally after a delay,
// optionally cut off after `drop_after` body bytes (the head promises all).
struct CannedAnswer {
  unsigned status = 200;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds delay_head{0};
  std::chrono::milliseconds delay_body{0};  // between the head and the body
  std::optional<std::size_t> drop_after;
};

// A streamed answer: the head at once, then each chunk after its pause. With
// `hold_open` the connection stays open after the last chunk until the server stops.
struct CannedStream {
  unsigned status = 200;
  std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
  bool hold_open = false;
};

class FakeVornServer {
 public:
  using Handler = LoopbackServer::Handler;

  FakeVornServer();
  ~FakeVornServer();

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::uint16_t port() const;

  // Routes the method and path to a handler; a later route for the same pair replaces it.
  void on(std::string method, std::string path, Handler handler);
  // Answers the queued canned answers in turn, repeating the last one.
  void on(std::string method, std::string path, std::vector<CannedAnswer> answers);
  void on(std::string method, std::string path, std::vector<CannedStream> answers);

  static CannedAnswer reply(unsigned status, const Json& body = Json::object());
  static CannedAnswer reply_text(unsigned status, std::string body);
  static ServerResponse respond(const CannedAnswer& answer, const ServerRequest& request);
  static ServerResponse respond(const CannedStream& answer);

  // The server's token answer with the four members.
  static Json issued_tokens(std::string access, std::string refresh, std::uint64_t expires_in = 3600,
                            std::string device = "device-1");

  // Token refresh: answers a POST carrying `refresh_token` with `issued` (the
  // four members), anything else with 401.
  void serve_token_refresh(std::string expected_refresh_token, Json issued,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  std::vector<RecordedRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // Waits until `n` requests have arrived in all; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  ServerResponse handle(const ServerRequest& request);

  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> received_;
  std::unique_ptr<LoopbackServer> server_;
};

// The bare origin of a port on which nothing listens (bound, then closed).
std::string closed_port_url();

}  // namespace vorn::test
