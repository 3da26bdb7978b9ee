/*
 * Runs a loopback WebSocket peer for tests. An accept thread gives each connection its own thread,
 * which may first complete a TLS handshake. The thread then answers plain HTTP requests through
 * the HTTP handler. On an upgrade request it records the upgrade, then by mode hangs, refuses with
 * 403, or accepts and hands a PeerConnection to the script. Threads, open descriptors and upgrades
 * share one mutex, and the destructor shuts sockets down to unblock threads before joining them.
 */
#include "support/fake_ws_peer.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vorn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// Polls the flag every 20 ms; serve points stopping at the peer's flag before the script runs.
void WsPeerConnection::stay_silent() {
  while (!stopping->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

namespace {

template <class Stream>
class PeerConnection final : public WsPeerConnection {
 public:
  explicit PeerConnection(Stream& ws) : ws_(ws) {
    // Only pings reach on_ping; other control frames are ignored here.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping && on_ping) on_ping();
    });
  }

  std::optional<Frame> read() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    // A close from the other side sets close_received, and also close_was_bare when it carried no
    // code and no reason.
    if (ec == websocket::error::closed) {
      close_received = true;
      close_was_bare = ws_.reason().code == websocket::close_code::none && ws_.reason().reason.empty();
    }
    // Any error, a clean close included, ends reading with nullopt.
    if (ec) return std::nullopt;
    return Frame{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }
  bool send_text(const std::string& data) override { return send(data, true); }
  bool send_binary(const std::string& data) override { return send(data, false); }
  void close() override {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  bool send(const std::string& data, bool text) {
    boost::system::error_code ec;
    // The frame type is set before each write, so text and binary frames can alternate.
    ws_.text(text);
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }
  // Held by reference: the stream lives in serve, which outlasts the script call.
  Stream& ws_;
};

}  // namespace

struct FakeWsPeer::Impl {
  Script script;
  HttpHandler http_handler;
  std::optional<TestIdentity> tls;
  Mode mode;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls_context;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::list<std::thread> threads;
  std::vector<int> sockets;
  std::vector<Upgrade> upgrades;
  // Counts connections whose thread has ended, whether or not they reached the script.
  std::size_t finished = 0;

  template <class Next>
  void serve(Next& next) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    while (true) {
      // Reset for each request on a kept-alive connection; the buffer is kept because it may
      // already hold bytes of the next request.
      request = {};
      http::read(next, buffer, request, ec);
      if (ec) return;
      HttpHeaders headers;
      for (const auto& field : request) headers.emplace_back(field.name_string(), field.value());
      if (websocket::is_upgrade(request)) {
        std::lock_guard lock(mutex);
        upgrades.push_back(Upgrade{std::string(request.target()), headers});
        // Leaves the loop with the upgrade request still in request, which the accept below needs.
        break;
      }
      HttpAnswer answer;
      // Without a handler, the answer stays default-constructed.
      if (http_handler)
        answer = http_handler(std::string(request.method_string()), std::string(request.target()), headers,
                              request.body());
      http::response<http::string_body> reply{static_cast<http::status>(answer.status), request.version()};
      reply.set(http::field::content_type, "application/json");
      reply.body() = answer.body;
      reply.keep_alive(request.keep_alive());
      reply.prepare_payload();
      http::write(next, reply, ec);
      // Ends on a write error or when the client did not ask to keep the connection.
      if (ec || !request.keep_alive()) return;
    }
    if (mode == Mode::never_answer) {
      while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    if (mode == Mode::refuse_upgrade) {
      // Answers the upgrade with 403 and body "no", then ends the connection.
      http::response<http::string_body> refused{http::status::forbidden, request.version()};
      refused.body() = "no";
      refused.prepare_payload();
      http::write(next, refused, ec);
      return;
    }
    websocket::stream<Next&> ws(next);
    ws.accept(request, ec);
    if (ec) return;
    PeerConnection<websocket::stream<Next&>> connection(ws);
    // Set before the script runs so stay_silent can see the peer stopping.
    connection.stopping = &stopping;
    script(connection);
  }

  void run_connection(tcp::socket socket) {
    if (tls_context) {
      // TLS wraps the same socket by reference; a failed handshake serves nothing, but the
      // connection still counts as finished.
      ssl::stream<tcp::socket&> secure(socket, *tls_context);
      boost::system::error_code ec;
      secure.handshake(ssl::stream_base::server, ec);
      if (!ec) serve(secure);
    } else {
      serve(socket);
    }
    std::lock_guard lock(mutex);
    std::erase(sockets, socket.native_handle());  // before the descriptor can be reused
    // wait_finished wakes on this count.
    ++finished;
    changed.notify_all();
  }

  void accept_loop() {
    while (!stopping.load()) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // A failed accept, including the one the destructor causes by shutting the acceptor down,
      // ends the loop; a connection accepted while stopping is dropped.
      if (ec || stopping.load()) return;
      std::lock_guard lock(mutex);
      // Recorded so the destructor can shut it down and unblock a thread that is stuck reading.
      sockets.push_back(socket.native_handle());
      // Each connection runs on its own thread, which owns the moved socket.
      threads.emplace_back([this, s = std::move(socket)]() mutable { run_connection(std::move(s)); });
    }
  }
};

FakeWsPeer::FakeWsPeer(Script script, std::optional<TestIdentity> tls, Mode mode, HttpHandler http)
    : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->http_handler = std::move(http);
  impl_->tls = std::move(tls);
  impl_->mode = mode;
  // With a TLS identity, builds a server context from its PEM certificate chain and key; a failure
  // there throws from the constructor.
  if (impl_->tls) {
    impl_->tls_context = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls_context->use_certificate_chain(asio::buffer(impl_->tls->cert_pem));
    impl_->tls_context->use_private_key(asio::buffer(impl_->tls->key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back into port_.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The thread gets the raw Impl pointer and is joined in the destructor before impl_ is freed.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeWsPeer::~FakeWsPeer() {
  // Set first, so the accept loop and stay_silent stop once their current call returns.
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Joined before the socket list is read, so no connection thread can be added after the swap.
  impl_->accept_thread.join();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // Shutting each socket down makes blocked reads fail, so serve and the scripts return.
    for (int fd : impl_->sockets) ::shutdown(fd, SHUT_RDWR);
    // The threads are swapped out and joined without the lock, because run_connection takes the
    // mutex as it ends.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::vector<FakeWsPeer::Upgrade> FakeWsPeer::upgrades() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}

bool FakeWsPeer::wait_finished(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // n counts every finished connection since construction.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->finished >= n; });
}

}  // namespace vorn::test
