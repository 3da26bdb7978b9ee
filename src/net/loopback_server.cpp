#include "net/loopback_server.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <openssl/crypto.h>

#include "core/stop_wait.hpp"
#include "core/text.hpp"
#include "net/loopback_address.hpp"

namespace vorn {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

std::vector<tcp::endpoint> bind_loopback_server() {
  return {tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
}

std::string_view ServerRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view ServerRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

ServerResponse ServerResponse::text(unsigned status, std::string body, std::string content_type) {
  ServerResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

ServerResponse ServerResponse::json(unsigned status, const Json& value) {
  return text(status, json_compact(value), "application/json");
}

namespace {

constexpr std::uint32_t kHeaderLimit = 64u << 10;

class SocketBodyWriter final : public BodyWriter {
 public:
  SocketBodyWriter(tcp::socket& socket, bool chunked, std::stop_token stop)
      : socket_(socket), chunked_(chunked), stop_(std::move(stop)) {}

  bool write(std::string_view bytes) override {
    if (gone_ || stop_.stop_requested()) return false;
    if (bytes.empty()) return true;  // an empty chunk would end the body
    boost::system::error_code ec;
    if (chunked_) {
      char size_line[24];
      int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
      std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, static_cast<std::size_t>(n)),
                                              asio::buffer(bytes.data(), bytes.size()), asio::buffer("\r\n", 2)};
      asio::write(socket_, parts, ec);
    } else {
      asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    if (ec) gone_ = true;
    else written_ += bytes.size();
    return !gone_;
  }
  bool sleep_for(std::chrono::milliseconds duration) override { return wait_unless_stopped(stop_, duration); }
  bool stopping() const override { return stop_.stop_requested(); }
  void fail() override { gone_ = true; }

  void finish() {
    if (chunked_ && !gone_) {
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer("0\r\n\r\n", 5), ec);
    }
  }

 private:
  tcp::socket& socket_;
  bool chunked_;
  std::stop_token stop_;
  bool gone_ = false;
  std::size_t written_ = 0;
};

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::mutex closing;  // the serving thread closes the socket while stop() may be shutting it down
  std::thread thread;
  std::atomic<bool> done{false};
};

}  // namespace

struct LoopbackServer::Impl {
  Handler handler;
  LoopbackServerOptions options;
  std::vector<std::string> allowed_hosts;  // lower case, with the port
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::stop_source stop_source;
  std::thread accept_thread;
  std::mutex connections_mutex;
  std::list<std::unique_ptr<Connection>> connections;
  std::once_flag stopped;

  void accept_loop() {
    for (;;) {
      // Accepted close-on-exec: a child started meanwhile must not hold a connection open.
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      const int err = errno;
      if (stop_source.stop_requested()) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (err == EINVAL || err == EBADF) return;
        continue;
      }
      boost::system::error_code ec;
      tcp::socket socket(io);
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      std::lock_guard lock(connections_mutex);
      reap_finished();
      if (options.max_connections && connections.size() >= options.max_connections) {
        refuse_busy(socket);
        continue;
      }
      auto conn = std::make_unique<Connection>(std::move(socket));
      Connection* raw = conn.get();
      conn->thread = std::thread([this, raw] {
        serve(*raw);
        raw->done = true;
      });
      connections.push_back(std::move(conn));
    }
  }

  // Caller holds connections_mutex.
  void reap_finished() {
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  void serve(Connection& conn) {
    tcp::socket& socket = conn.socket;
    boost::beast::flat_buffer buffer;
    const std::stop_token stop = stop_source.get_token();
    while (!stop.stop_requested()) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);  // judged once the head is in
      parser.header_limit(kHeaderLimit);
      boost::system::error_code ec;
      http::read_header(socket, buffer, parser, ec);
      if (ec) break;
      const bool head_only = parser.get().method() == http::verb::head;
      // Refused before the body is read, so the connection ends with the answer.
      if (!host_allowed(parser.get())) {
        refuse(socket, options.wrong_host, head_only, stop);
        break;
      }
      if (auto length = parser.content_length(); length && *length > options.max_body) {
        refuse(socket, options.too_large, head_only, stop);
        break;
      }
      parser.body_limit(options.max_body);  // a chunked body is counted as it comes
      // Clients that ask before sending a large body get the go-ahead.
      if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        asio::write(socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
        if (ec) break;
      }
      if (!parser.is_done()) http::read(socket, buffer, parser, ec);
      if (ec == http::error::body_limit) refuse(socket, options.too_large, head_only, stop);
      if (ec) break;
      auto& req = parser.get();
      ServerRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      for (const auto& field : req) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(req.body());
      request.stop = stop;
      const bool keep_alive = req.keep_alive();

      ServerResponse response;
      try {
        response = handler(request);
      } catch (...) {
        response = ServerResponse::text(500, "internal error");
      }
      if (response.stream) {
        write_streamed(socket, response, stop, head_only);
        break;
      }
      if (!send(socket, std::move(response), keep_alive, head_only) || !keep_alive) break;
    }
    std::lock_guard lock(conn.closing);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  bool host_allowed(const http::request<http::string_body>& req) const {
    if (allowed_hosts.empty()) return true;
    if (req.count(http::field::host) != 1) return false;
    const std::string value = ascii_lower(req[http::field::host]);
    bool found = false;
    for (const auto& allowed : allowed_hosts)
      found |= allowed.size() == value.size() && CRYPTO_memcmp(allowed.data(), value.data(), value.size()) == 0;
    return found;
  }

  // Answers a connection past the cap on the accepting thread: what the client
  // sent at once is read first (so closing does not reset the connection and
  // lose the answer), for a quarter of a second at most.
  void refuse_busy(tcp::socket& socket) const {
    const timeval slice{0, 50'000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    std::string head;
    char sink[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeaderLimit &&
           std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv(socket.native_handle(), sink, sizeof sink, 0);
      if (n > 0) head.append(sink, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
    send(socket, options.too_busy, false, false);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Answers and ends the connection. The client may still be sending the body
  // nobody reads: that is drained for a moment, since closing with unread
  // bytes resets the connection and the client could lose the answer.
  static void refuse(tcp::socket& socket, const ServerResponse& response, bool head_only, const std::stop_token& stop) {
    if (!send(socket, response, false, head_only)) return;
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    const timeval slice{0, 100'000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char sink[16384];
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv(socket.native_handle(), sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
  }

  // Writes a whole answer; false when the connection failed. For HEAD only the
  // head goes out, with the length the body would have had.
  static bool send(tcp::socket& socket, ServerResponse response, bool keep_alive, bool head_only) {
    http::response<http::string_body> res;
    try {
      res = build_response(std::move(response));
    } catch (const std::exception&) {
      // An answer HTTP cannot carry (a body on a 204, a status past 999) must
      // not take the process down with it.
      res = build_response(ServerResponse::text(500, "internal error"));
    }
    res.keep_alive(keep_alive);
    boost::system::error_code ec;
    if (head_only) {
      http::response_serializer<http::string_body> serializer(res);
      http::write_header(socket, serializer, ec);
    } else {
      http::write(socket, res, ec);
    }
    return !ec;
  }

  static http::response<http::string_body> build_response(ServerResponse response) {
    http::response<http::string_body> res;
    res.result(response.status);
    res.version(11);
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    res.body() = std::move(response.body);
    res.prepare_payload();
    return res;
  }

  static void write_streamed(tcp::socket& socket, const ServerResponse& response, const std::stop_token& stop,
                             bool head_only) {
    const bool chunked = !find_header(response.headers, "content-length").has_value();
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(response.status))) + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (chunked) head += "transfer-encoding: chunked\r\n";
    head += "connection: close\r\n\r\n";
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    if (ec || head_only) return;
    SocketBodyWriter writer(socket, chunked, stop);
    try {
      response.stream(writer);
    } catch (...) {
      return;  // the connection closes mid-body
    }
    writer.finish();
  }

  void stop() {
    std::call_once(stopped, [this] {
      stop_source.request_stop();
      // Wakes the blocking accept; the descriptor stays open until the thread is gone.
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      if (accept_thread.joinable()) accept_thread.join();
      std::list<std::unique_ptr<Connection>> open;
      {
        std::lock_guard lock(connections_mutex);
        open.swap(connections);
      }
      for (auto& conn : open) {
        // Under the connection's lock: a descriptor closed meanwhile may already be reused elsewhere.
        std::lock_guard lock(conn->closing);
        if (conn->socket.is_open()) ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
      }
      for (auto& conn : open) conn->thread.join();
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
  }
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Handler handler, LoopbackServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  boost::system::error_code ec;
  const auto endpoint = bind_loopback_server().front();
  // Opened close-on-exec so the listening socket never leaks into a child.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("couldn't start a local server: " + std::string(std::strerror(errno)));
  impl->acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("couldn't start a local server: " + ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected("couldn't start a local server: " + ec.message());
  for (const auto& name : impl->options.host_names)
    impl->allowed_hosts.push_back(ascii_lower(name) + ":" + std::to_string(impl->port));
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackServer::~LoopbackServer() { stop(); }

std::uint16_t LoopbackServer::port() const { return impl_->port; }
std::string LoopbackServer::host() const { return "127.0.0.1"; }
std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
void LoopbackServer::stop() { impl_->stop(); }

}  // namespace vorn
