#include "net/loopback_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <openssl/crypto.h>

#include "core/stop_wait.hpp"
#include "core/text.hpp"
#include "net/loopback_address.hpp"

namespace vorn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using error_code = boost::system::error_code;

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
// How long a refused request's unread body is drained before its connection
// closes: closing with unread bytes resets it, and the client could lose the answer.
constexpr auto kLinger = std::chrono::seconds(2);
// Out of descriptors: the listener is looked at again after this, not at once.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr int kAcceptBatch = 64;

// Blocking writes to a connection's (non-blocking) descriptor from a request's
// thread, each wait for the peer limited to the gap deadline. A Beast/Asio
// synchronous write stream.
class DeadlineWriter {
 public:
  DeadlineWriter(int fd, std::chrono::milliseconds gap) : fd_(fd), gap_(gap) {}

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    std::array<iovec, 16> parts{};
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < parts.size();
         ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      parts[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    ec = {};
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      pollfd waiting{fd_, POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(gap_.count()));
      if (ready == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      if (ready < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::chrono::milliseconds gap_;
};

// Collects what a serializer writes, for answers sent from the network thread.
struct StringSink {
  std::string bytes;
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      bytes.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }
};

class SocketBodyWriter final : public BodyWriter {
 public:
  SocketBodyWriter(DeadlineWriter& out, bool chunked, std::optional<std::uint64_t> length, std::stop_token stop)
      : out_(out), chunked_(chunked), length_(length), stop_(std::move(stop)) {}

  bool write(std::string_view bytes) override {
    if (gone_ || stop_.stop_requested()) return false;
    if (bytes.empty()) return true;  // an empty chunk would end the body
    if (length_ && bytes.size() > *length_ - written_) {
      gone_ = true;  // past the promised length it would be read as the next answer
      return false;
    }
    error_code ec;
    if (chunked_) {
      char size_line[24];
      int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
      std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, static_cast<std::size_t>(n)),
                                              asio::buffer(bytes.data(), bytes.size()), asio::buffer("\r\n", 2)};
      asio::write(out_, parts, ec);
    } else {
      asio::write(out_, asio::buffer(bytes.data(), bytes.size()), ec);
    }
    if (ec) gone_ = true;
    else written_ += bytes.size();
    return !gone_;
  }
  bool sleep_for(std::chrono::milliseconds duration) override { return wait_unless_stopped(stop_, duration); }
  bool stopping() const override { return stop_.stop_requested(); }
  void fail() override { gone_ = true; }

  // Writes the body's proper end; false when the body is not whole.
  bool finish() {
    if (gone_ || stop_.stop_requested()) return false;
    if (length_) return written_ == *length_;
    if (!chunked_) return false;  // delimited by the end of the connection
    error_code ec;
    asio::write(out_, asio::buffer("0\r\n\r\n", 5), ec);
    return !ec;
  }

 private:
  DeadlineWriter& out_;
  bool chunked_;
  std::optional<std::uint64_t> length_;
  std::stop_token stop_;
  bool gone_ = false;
  std::uint64_t written_ = 0;
};

http::response<http::string_body> build_response(ServerResponse response) {
  http::response<http::string_body> res;
  res.result(response.status);
  res.version(11);
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.body() = std::move(response.body);
  res.prepare_payload();
  return res;
}

// The answer as HTTP; one HTTP cannot carry (a body on a 204, a status past
// 999) becomes a 500 rather than take the process down with it.
http::response<http::string_body> checked_response(ServerResponse response) {
  try {
    return build_response(std::move(response));
  } catch (const std::exception&) {
    return build_response(ServerResponse::text(500, "internal error"));
  }
}

// Writes a whole answer; false when the connection failed. For HEAD only the
// head goes out, with the length the body would have had.
template <class Stream>
bool write_whole(Stream& out, ServerResponse response, bool keep_alive, bool head_only) {
  auto res = checked_response(std::move(response));
  res.keep_alive(keep_alive);
  error_code ec;
  if (head_only) {
    http::response_serializer<http::string_body> serializer(res);
    http::write_header(out, serializer, ec);
  } else {
    http::write(out, res, ec);
  }
  return !ec;
}

// Writes a streamed answer; true when it went out whole and the connection
// may carry the next request.
bool write_streamed(DeadlineWriter& out, const ServerResponse& response, const std::stop_token& stop, bool keep_alive,
                    bool head_only, unsigned version) {
  http::response<http::empty_body> res;
  try {
    res.result(response.status);
    for (const auto& [name, value] : response.headers) res.insert(name, value);
  } catch (const std::exception&) {
    return write_whole(out, ServerResponse::text(500, "internal error"), keep_alive, head_only) && keep_alive;
  }
  res.version(11);
  std::optional<std::uint64_t> length;
  if (auto declared = find_header(response.headers, "content-length")) {
    try {
      length = std::stoull(*declared);
    } catch (const std::exception&) {
      return false;
    }
  }
  // HTTP/1.0 has no chunks: such a body ends with the connection.
  const bool chunked = !length && version >= 11;
  if (!length && !chunked) keep_alive = false;
  if (chunked) res.chunked(true);  // (clearing it would also drop the content-length)
  res.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer(res);
  error_code ec;
  http::write_header(out, serializer, ec);
  if (ec) return false;
  if (head_only) return keep_alive;
  SocketBodyWriter writer(out, chunked, length, stop);
  try {
    response.stream(writer);
  } catch (...) {
    return false;  // the connection closes mid-body
  }
  return writer.finish() && keep_alive;
}

// The answer to one request, on the request's own thread; true when the
// connection may carry the next request.
bool answer_request(int fd, std::chrono::milliseconds gap, const LoopbackServer::Handler& handler,
                    const ServerRequest& request, bool keep_alive, bool head_only, unsigned version) {
  ServerResponse response;
  try {
    response = handler(request);
  } catch (...) {
    response = ServerResponse::text(500, "internal error");
  }
  DeadlineWriter out(fd, gap);
  if (response.stream) return write_streamed(out, response, request.stop, keep_alive, head_only, version);
  return write_whole(out, std::move(response), keep_alive, head_only) && keep_alive;
}

// The threads of the requests being answered.
class RequestThreads {
 public:
  // Starts `job` on a thread of its own; false when no thread could be started.
  bool start(const std::function<std::thread(std::function<void()>)>& start_thread, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    reap();
    auto entry = std::make_unique<Entry>();
    Entry* raw = entry.get();
    auto run = [raw, job = std::move(job)] {
      job();
      raw->done = true;
    };
    try {
      raw->thread = start_thread ? start_thread(std::move(run)) : std::thread(std::move(run));
    } catch (...) {
      return false;
    }
    running_.push_back(std::move(entry));
    return true;
  }

  void join_all() {
    std::list<std::unique_ptr<Entry>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(running_);
    }
    for (auto& entry : all)
      if (entry->thread.joinable()) entry->thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reap() {
    for (auto it = running_.begin(); it != running_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mutex_;
  std::list<std::unique_ptr<Entry>> running_;
};

}  // namespace

// Everything but the request threads happens on one network thread: accepting,
// reading heads and bodies with their deadlines, refusing, and keeping idle
// connections. A connection is in exactly one group while it is open; the
// groups say in which order idle ones make room for new ones.
struct LoopbackServer::Impl {
  enum class Group { refused, fresh, known, busy };  // the first three, in this order, give way to newcomers

  struct Connection {
    explicit Connection(asio::io_context& io) : stream(io) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    Group group = Group::fresh;
    std::list<std::shared_ptr<Connection>>::iterator place;
    bool open = true;
    bool brought_request = false;  // has brought a valid request before
    bool with_thread = false;      // a request thread owns the descriptor now
    bool head_only = false;
    ServerRequest request;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  Handler handler;
  LoopbackServerOptions options;
  std::vector<std::string> allowed_hosts;  // lower case, with the port
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer backoff{io};
  std::uint16_t port = 0;
  std::stop_source stop_source;
  std::thread network_thread;
  RequestThreads request_threads;
  std::array<std::list<ConnectionPtr>, 4> groups;
  std::size_t open_count = 0;
  bool stopping = false;
  std::array<char, 16384> discard{};  // drained bytes land here; nobody reads them
  std::once_flag stopped;

  void run_network() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
        // A handler ran out of memory: that connection is lost, the server goes on.
      }
    }
  }

  // --- connections and their groups

  void place_in(const ConnectionPtr& conn, Group group, bool fresh_entry = false) {
    auto& to = groups[static_cast<std::size_t>(group)];
    if (fresh_entry) {
      to.push_back(conn);
      conn->place = std::prev(to.end());
    } else {
      to.splice(to.end(), groups[static_cast<std::size_t>(conn->group)], conn->place);
    }
    conn->group = group;
  }

  void close(const ConnectionPtr& conn) {
    if (!conn->open) return;
    conn->open = false;
    groups[static_cast<std::size_t>(conn->group)].erase(conn->place);
    --open_count;
    error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn->stream.close();
  }

  // Drops the connection that has waited longest for nothing. At the cap there
  // always is one: at most max_requests are busy, and the cap is above that.
  void make_room() {
    for (Group group : {Group::refused, Group::fresh, Group::known}) {
      auto& list = groups[static_cast<std::size_t>(group)];
      if (!list.empty()) {
        ConnectionPtr oldest = list.front();
        return close(oldest);
      }
    }
  }

  std::size_t busy_count() const { return groups[static_cast<std::size_t>(Group::busy)].size(); }

  // --- accepting

  void wait_for_connections() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
      if (!ec) accept_waiting();
    });
  }

  void accept_waiting() {
    if (stopping) return;
    for (int i = 0; i < kAcceptBatch; ++i) {
      // At the cap, room first (only for a connection that is waiting), so the
      // cap holds even between an accept and a drop.
      if (open_count >= options.max_connections) {
        pollfd waiting{acceptor.native_handle(), POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0) break;
        make_room();
      }
      // Close-on-exec: a child started meanwhile must not hold a connection open.
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        admit(fd);
        continue;
      }
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      // Out of descriptors (or memory): free one of ours that waits for
      // nothing and look again shortly; retrying at once would only spin.
      if (err == EMFILE || err == ENFILE) make_room();
      backoff.expires_after(kAcceptBackoff);
      backoff.async_wait([this](error_code ec) {
        if (!ec && !stopping) wait_for_connections();
      });
      return;
    }
    wait_for_connections();
  }

  void admit(int fd) {
    ConnectionPtr conn;
    try {
      conn = std::make_shared<Connection>(io);
    } catch (...) {
      ::close(fd);
      return;
    }
    error_code ec;
    conn->stream.socket().assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    // An answer's head and body go out in separate writes: without this the
    // body would wait for the peer's delayed acknowledgement of the head.
    conn->stream.socket().set_option(tcp::no_delay(true), ec);
    ++open_count;
    place_in(conn, Group::fresh, true);
    read_head(conn);
  }

  // --- reading a request

  void read_head(const ConnectionPtr& conn) {
    place_in(conn, conn->brought_request ? Group::known : Group::fresh);
    conn->request = {};
    conn->parser.emplace();
    conn->parser->header_limit(kHeaderLimit);
    conn->parser->body_limit(boost::none);  // judged once the head is in
    conn->stream.expires_after(options.head_deadline);
    http::async_read_header(conn->stream, conn->buffer, *conn->parser,
                            [this, conn](error_code ec, std::size_t) { on_head(conn, ec); });
  }

  void on_head(const ConnectionPtr& conn, error_code ec) {
    if (!conn->open) return;
    if (ec || stopping) return close(conn);  // no whole head in time, or not HTTP
    auto& req = conn->parser->get();
    conn->head_only = req.method() == http::verb::head;
    ServerRequest& request = conn->request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.stop = stop_source.get_token();

    if (!host_allowed(req)) return refuse(conn, options.wrong_host);
    if (options.screen) {
      std::optional<ServerResponse> refusal;
      try {
        refusal = options.screen(request);
      } catch (...) {
        refusal = ServerResponse::text(500, "internal error");
      }
      if (refusal) return refuse(conn, *refusal);
    }
    if (auto length = conn->parser->content_length(); length && *length > options.max_body)
      return refuse(conn, options.too_large);
    if (busy_count() >= options.max_requests) return refuse(conn, options.too_busy);

    conn->brought_request = true;
    place_in(conn, Group::busy);
    conn->parser->body_limit(options.max_body);  // a chunked body is counted as it comes
    // Clients that ask before sending a large body get the go-ahead.
    if (!conn->parser->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      conn->stream.expires_after(options.gap_deadline);
      asio::async_write(conn->stream, asio::buffer(kContinue.data(), kContinue.size()),
                        [this, conn](error_code ec, std::size_t) {
                          if (!conn->open) return;
                          if (ec) return close(conn);
                          read_body(conn);
                        });
      return;
    }
    read_body(conn);
  }

  void read_body(const ConnectionPtr& conn) {
    if (conn->parser->is_done()) return hand_to_thread(conn);
    conn->stream.expires_after(options.gap_deadline);
    http::async_read_some(conn->stream, conn->buffer, *conn->parser, [this, conn](error_code ec, std::size_t) {
      if (!conn->open) return;
      if (ec == http::error::body_limit) return refuse(conn, options.too_large);
      if (ec || stopping) return close(conn);
      read_body(conn);
    });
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

  // --- answering

  void hand_to_thread(const ConnectionPtr& conn) {
    conn->stream.expires_never();
    auto& req = conn->parser->get();
    conn->request.body = std::move(req.body());
    const bool keep_alive = req.keep_alive();
    const unsigned version = req.version();
    const int fd = conn->stream.socket().native_handle();
    conn->with_thread = true;
    const bool started = request_threads.start(options.start_thread, [this, conn, fd, keep_alive, version]() mutable {
      const bool keep = answer_request(fd, options.gap_deadline, handler, conn->request, keep_alive, conn->head_only,
                                       version);
      // The connection goes back whole: only the network thread ever lets go of it.
      asio::post(io, [this, conn = std::move(conn), keep] { on_answered(conn, keep); });
    });
    if (!started) {
      conn->with_thread = false;
      refuse(conn, options.too_busy);
    }
  }

  void on_answered(const ConnectionPtr& conn, bool keep) {
    conn->with_thread = false;
    if (!conn->open) return;
    if (!keep || stopping) return close(conn);
    read_head(conn);
  }

  // Answers from the network thread and ends the connection; the body nobody
  // reads is drained for a moment first (see kLinger).
  void refuse(const ConnectionPtr& conn, const ServerResponse& response) {
    place_in(conn, Group::refused);
    auto bytes = std::make_shared<StringSink>();
    write_whole(*bytes, response, false, conn->head_only);
    conn->stream.expires_after(options.gap_deadline);
    asio::async_write(conn->stream, asio::buffer(bytes->bytes), [this, conn, bytes](error_code ec, std::size_t) {
      if (!conn->open) return;
      if (ec) return close(conn);
      error_code ignored;
      conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      conn->stream.expires_after(kLinger);
      drain(conn);
    });
  }

  void drain(const ConnectionPtr& conn) {
    conn->stream.async_read_some(asio::buffer(discard), [this, conn](error_code ec, std::size_t) {
      if (!conn->open) return;
      if (ec || stopping) return close(conn);
      drain(conn);
    });
  }

  // --- stopping

  // On the network thread: no more connections, every waiting one closed, and
  // those being answered cut off so that their threads come back.
  void stop_connections() {
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    backoff.cancel();
    for (auto& group : groups) {
      for (auto it = group.begin(); it != group.end();) {
        ConnectionPtr conn = *it++;
        if (conn->with_thread) ::shutdown(conn->stream.socket().native_handle(), SHUT_RDWR);
        else close(conn);
      }
    }
  }

  void stop() {
    std::call_once(stopped, [this] {
      stop_source.request_stop();
      if (!network_thread.joinable()) return;
      std::promise<void> swept;
      asio::post(io, [this, &swept] {
        stop_connections();
        swept.set_value();
      });
      swept.get_future().wait();  // from here on no request thread starts
      request_threads.join_all();
      asio::post(io, [this] {
        stop_connections();  // those the request threads handed back
        keep_running.reset();
      });
      network_thread.join();
    });
  }
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Handler handler, LoopbackServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  // Room for a newcomer always exists while some connection is not busy.
  impl->options.max_requests = std::max<std::size_t>(impl->options.max_requests, 1);
  impl->options.max_connections = std::max(impl->options.max_connections, impl->options.max_requests + 1);
  error_code ec;
  const auto endpoint = bind_loopback_server().front();
  // Opened close-on-exec so the listening socket never leaks into a child.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  raw->wait_for_connections();
  try {
    impl->network_thread = std::thread([raw] { raw->run_network(); });
  } catch (const std::system_error& e) {
    return std::unexpected("couldn't start a local server: " + std::string(e.what()));
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackServer::~LoopbackServer() { stop(); }

std::uint16_t LoopbackServer::port() const { return impl_->port; }
std::string LoopbackServer::host() const { return "127.0.0.1"; }
std::string LoopbackServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
void LoopbackServer::stop() { impl_->stop(); }

}  // namespace vorn
