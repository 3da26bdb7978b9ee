/*
 * Connects a WebSocket client over plain TCP or TLS, then runs the connection on the caller's
 * thread. connect_websocket checks the address and headers, then drives a Connector on a private
 * single-thread io_context until the opening handshake succeeds, fails or times out. That
 * io_context, the TLS context and the stream then move together into a Connection. Connection::run
 * hands received texts to a callback and pulls outgoing texts from an OutgoingTexts that other
 * threads fill; each push wakes the loop by posting onto it. When the TextSender that owns the
 * pushing side goes away, the queue closes, and the loop sends a close frame and stops.
 */
#include "net/websocket_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/url.hpp"

namespace vorn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using error_code = boost::system::error_code;

// A text is refused if it would take the queued total past byte_limit_: with a limit of 100 and 90
// queued, a 20-byte text is full and a 10-byte one is queued. wake_ runs under the lock, so a wake
// must not call back into this queue; the one set in Connection::run only posts.
OutgoingTexts::Push OutgoingTexts::push(std::string text) {
  std::lock_guard lock(mutex_);
  if (closed_) return Push::closed;
  if (queued_bytes_ + text.size() > byte_limit_) return Push::full;
  queued_bytes_ += text.size();
  texts_.push_back(std::move(text));
  if (wake_) wake_();
  return Push::queued;
}

// Texts already queued stay; take() reports closed only once they are drained.
void OutgoingTexts::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (wake_) wake_();
}

OutgoingTexts::Next OutgoingTexts::take() {
  std::lock_guard lock(mutex_);
  // An empty queue returns no text, and the flag tells the loop whether to send a close frame or
  // wait for a wake.
  if (texts_.empty()) return Next{std::nullopt, closed_};
  std::string text = std::move(texts_.front());
  texts_.pop_front();
  queued_bytes_ -= text.size();
  return Next{std::move(text), false};
}

// Sharing the mutex with push and close means a wake is never called while it is being replaced or
// cleared.
void OutgoingTexts::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

// A moved-from sender holds a null queue_ (shared_ptr move), so only the last owner of a queue
// closes it.
TextSender::~TextSender() {
  if (queue_) queue_->close();
}

TextSender& TextSender::operator=(TextSender&& other) noexcept {
  if (this != &other) {
    // The queue this sender held before is closed, as if the sender had been destroyed.
    if (queue_) queue_->close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

// An empty sender behaves as if its queue were closed.
OutgoingTexts::Push TextSender::push(std::string text) const {
  return queue_ ? queue_->push(std::move(text)) : OutgoingTexts::Push::closed;
}

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

struct Target {
  std::string host;  // as in the address, IPv6 without brackets
  std::uint16_t port = 0;
  std::string host_header;
  std::string path_and_query;
  bool tls = false;
};

std::optional<Target> read_target(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  if (parsed->scheme != "ws" && parsed->scheme != "wss") return std::nullopt;
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->fragment) return std::nullopt;
  Target t;
  t.tls = parsed->scheme == "wss";
  t.host = *parsed->host;
  // The brackets are dropped for the resolver, SNI and the certificate check, and kept in
  // host_header.
  if (t.host.starts_with('[')) t.host = t.host.substr(1, t.host.size() - 2);
  t.port = *parsed->port_or_default();
  // The Host header carries a port only when the address writes one.
  t.host_header = *parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : "");
  t.path_and_query = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) t.path_and_query += "?" + *parsed->query;
  return t;
}

// One connection: its own I/O context, run on the connecting thread and then
// on the thread that runs the connection.
template <class Stream>
class Connection final : public WebSocketConnection {
 public:
  // Members are destroyed in reverse order, so the stream goes before the TLS context and
  // io_context it refers to.
  Connection(std::unique_ptr<asio::io_context> io, std::unique_ptr<ssl::context> tls, std::unique_ptr<Stream> ws,
             std::chrono::milliseconds idle_limit)
      : io_(std::move(io)), tls_(std::move(tls)), ws_(std::move(ws)), idle_limit_(idle_limit) {}

  // The handlers reach the queue and the callback through these pointers, which are valid only
  // while run is on the stack.
  void run(OutgoingTexts& outgoing, const std::function<void(std::string)>& on_text) override {
    outgoing_ = &outgoing;
    on_text_ = &on_text;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);  // the closing handshake
    timeouts.idle_timeout = idle_limit_;
    timeouts.keep_alive_pings = true;
    ws_->set_option(timeouts);
    // run() returning inside Connector::connect left the io_context stopped, and it won't run
    // again without restart.
    io_->restart();
    // The wake posts send_next, so every stream operation happens on this thread even when a push
    // comes from another.
    outgoing.set_wake([this] { asio::post(*io_, [this] { send_next(); }); });
    // Queuing a read and possibly a write before run() gives run() work, so it does not return at
    // once.
    read_next();
    send_next();
    io_->run();
    // Cleared so that pushes after the loop ends no longer post to this object.
    outgoing.set_wake(nullptr);
    outgoing_ = nullptr;
    on_text_ = nullptr;
  }

 private:
  // Every read error ends the connection through finish, including a close from the peer and the
  // idle timeout. Non-text frames are read and dropped. Consuming the buffer keeps one message in
  // it at a time.
  void read_next() {
    ws_->async_read(buffer_, [this](error_code ec, std::size_t) {
      if (ec) return finish();
      if (ws_->got_text()) (*on_text_)(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      read_next();
    });
  }

  // A Beast stream allows one outstanding write, so writing_ holds back further sends until the
  // completion handler calls send_next again. sending_ keeps the bytes alive until then. closing_
  // makes sure the close frame goes only once and nothing is written after it.
  void send_next() {
    if (done_ || writing_ || closing_) return;
    auto next = outgoing_->take();
    if (next.text) {
      writing_ = true;
      sending_ = std::move(*next.text);
      ws_->text(true);
      ws_->async_write(asio::buffer(sending_), [this](error_code ec, std::size_t) {
        writing_ = false;
        if (ec) return finish();
        send_next();
      });
    } else if (next.closed) {
      closing_ = true;
      // The close result is ignored; either way the connection ends.
      ws_->async_close(websocket::close_reason{}, [this](error_code) { finish(); });
    }
  }

  // Runs once: closing the socket cancels the pending read or write, and stop() makes run() return
  // without waiting for their handlers.
  void finish() {
    if (done_) return;
    done_ = true;
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    io_->stop();
  }

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<Stream> ws_;
  std::chrono::milliseconds idle_limit_;
  beast::flat_buffer buffer_;
  std::string sending_;
  OutgoingTexts* outgoing_ = nullptr;
  const std::function<void(std::string)>* on_text_ = nullptr;
  bool writing_ = false;
  bool closing_ = false;
  bool done_ = false;
};

// The first route whose host and port match wins. If its address doesn't parse, the result is
// nullopt and connect resolves the host as if it had no route.
std::optional<tcp::endpoint> routed(const std::vector<HostRoute>& routes, const Target& target) {
  for (const auto& route : routes) {
    if (route.host != target.host || route.port != target.port) continue;
    error_code ec;
    auto address = asio::ip::make_address(route.address, ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(address, route.to_port);
  }
  return std::nullopt;
}

// Drives the connecting steps on `io` until they end or the limit passes.
class Connector {
 public:
  // Holds references to the request and target, which outlive it as locals of connect_websocket.
  Connector(asio::io_context& io, const WebSocketRequest& request, const Target& target)
      : io_(io), request_(request), target_(target), resolver_(io), deadline_(io) {}

  template <class Stream>
  std::expected<void, WebSocketError> connect(Stream& ws) {
    // When the deadline passes, the resolver is cancelled and the socket closed, so the pending
    // step fails and run() runs out of work.
    deadline_.expires_after(request_.connect_limit);
    deadline_.async_wait([this, &ws](error_code ec) {
      // Any error here means fail or the handshake cancelled the timer, so it isn't a timeout.
      if (ec) return;
      timed_out_ = true;
      resolver_.cancel();
      error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
    });
    auto on_endpoints = [this, &ws](error_code ec, const std::vector<tcp::endpoint>& endpoints) {
      if (ec || endpoints.empty()) return fail(ec);
      // The endpoints are tried in order until one accepts.
      beast::get_lowest_layer(ws).async_connect(endpoints, [this, &ws](error_code ec, const tcp::endpoint&) {
        if (ec) return fail(ec);
        secure(ws);
      });
    };
    if (auto endpoint = routed(request_.routes, target_)) {
      // A routed target skips resolution, with its single endpoint.
      on_endpoints({}, {*endpoint});
    } else {
      resolver_.async_resolve(target_.host, std::to_string(target_.port),
                              [on_endpoints](error_code ec, tcp::resolver::results_type results) {
                                std::vector<tcp::endpoint> endpoints;
                                for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                                on_endpoints(ec, endpoints);
                              });
    }
    // Returns once no step is pending: after success, after fail cancels the deadline, or after
    // the deadline's cancellations.
    io_.run();
    // The timeout is checked first, so a step that fails because the deadline closed the socket
    // reports timeout, not its own error. A handshake that finished just as time ran out still
    // counts as success.
    if (timed_out_ && !done_) return std::unexpected(WebSocketError{WebSocketFailure::timeout, "no handshake in time"});
    if (!done_) return std::unexpected(WebSocketError{WebSocketFailure::failed, failure_});
    return {};
  }

 private:
  void fail(error_code ec) {
    // Only the first message is kept; an empty error code reads "no address".
    if (failure_.empty()) failure_ = ec ? ec.message() : "no address";
    deadline_.cancel();
  }

  // The overload is picked by stream type: plain streams go straight to the WebSocket handshake.
  void secure(PlainStream& ws) { handshake(ws); }

  void secure(TlsStream& ws) {
    SSL* ssl = ws.next_layer().native_handle();
    // SNI and the name the certificate must carry.
    if (!SSL_set_tlsext_host_name(ssl, target_.host.c_str()) || !SSL_set1_host(ssl, target_.host.c_str()))
      return fail({});
    // The TLS handshake checks the peer against the verify mode and host set on the context and
    // SSL handle.
    ws.next_layer().async_handshake(ssl::stream_base::client, [this, &ws](error_code ec) {
      if (ec) return fail(ec);
      handshake(ws);
    });
  }

  template <class Stream>
  void handshake(Stream& ws) {
    // The decorator holds its own copy of the headers and sets them on the upgrade request.
    ws.set_option(websocket::stream_base::decorator([headers = request_.headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws.async_handshake(target_.host_header, target_.path_and_query, [this](error_code ec) {
      if (ec) return fail(ec);
      // Cancelling the deadline takes away the last pending work, so run() returns.
      done_ = true;
      deadline_.cancel();
    });
  }

  asio::io_context& io_;
  const WebSocketRequest& request_;
  const Target& target_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  bool timed_out_ = false;
  bool done_ = false;
  std::string failure_;
};

}  // namespace

// Everything is checked before any network step: the address shape, then each header through
// header_is_safe.
std::expected<std::unique_ptr<WebSocketConnection>, WebSocketError> connect_websocket(
    const WebSocketRequest& request) {
  auto target = read_target(request.url);
  if (!target) return std::unexpected(WebSocketError{WebSocketFailure::invalid, "not a WebSocket address"});
  for (const auto& [name, value] : request.headers)
    if (!header_is_safe(name, value))
      return std::unexpected(WebSocketError{WebSocketFailure::invalid, "header " + name + " can't be sent"});

  // The concurrency hint of 1 matches the single thread that runs this io_context, first here and
  // then in Connection::run.
  auto io = std::make_unique<asio::io_context>(1);
  Connector connector(*io, request, *target);
  try {
    if (!target->tls) {
      auto ws = std::make_unique<PlainStream>(*io);
      if (auto ok = connector.connect(*ws); !ok) return std::unexpected(ok.error());
      // This clears any tcp_stream expiry, so the WebSocket timeout option set in run governs the
      // live connection.
      beast::get_lowest_layer(*ws).expires_never();
      return std::make_unique<Connection<PlainStream>>(std::move(io), nullptr, std::move(ws), request.idle_limit);
    }
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    // The peer must present a certificate that chains to ca_pem when one is given, or else to the
    // system's default store.
    tls->set_verify_mode(ssl::verify_peer);
    if (request.ca_pem) {
      tls->add_certificate_authority(asio::buffer(*request.ca_pem));
    } else {
      tls->set_default_verify_paths();
    }
    // The stream refers to *tls, so both move into the Connection together.
    auto ws = std::make_unique<TlsStream>(*io, *tls);
    if (auto ok = connector.connect(*ws); !ok) return std::unexpected(ok.error());
    beast::get_lowest_layer(*ws).expires_never();
    return std::make_unique<Connection<TlsStream>>(std::move(io), std::move(tls), std::move(ws), request.idle_limit);
  } catch (const std::exception& e) {
    // Only setting up the TLS context throws: a CA that does not load.
    return std::unexpected(WebSocketError{WebSocketFailure::failed, e.what()});
  }
}

}  // namespace vorn
