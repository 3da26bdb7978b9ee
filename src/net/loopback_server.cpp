#include "net/loopback_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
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

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kHeaderLimit = 64u << 10;
// How long a refused request's unread body is drained before its connection
// closes: closing with unread bytes resets it, and the client could lose the answer.
constexpr auto kLinger = std::chrono::seconds(2);
// Out of descriptors, or every connection busy: the listener is looked at
// again after this, not at once.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr int kAcceptBatch = 64;
// One sendfile call's most; and the most one connection sends before the
// others on its network thread get a turn.
constexpr std::size_t kFilePiece = 2u << 20;
constexpr std::uint64_t kFileTurn = 4u << 20;
// While a file goes out, about this much of it at most waits unsent in the
// socket; the rest stays in the file until the peer has room. With more
// queued, on loopback the peer's acknowledgements send it on the peer's own
// time: wrk spent 1.6x the CPU on each 5 MiB file, both sides together 1.15x.
constexpr int kFileUnsentMost = 16u << 10;

std::int64_t ticks_now() { return Clock::now().time_since_epoch().count(); }

// How long a peer may still keep an answer waiting: a bucket that starts full
// at the grace, drains while the peer takes nothing and fills again by what
// it takes at the minimum rate, never above the grace. A peer that empties
// it is too slow.
class PeerPace {
 public:
  PeerPace(std::chrono::nanoseconds grace, std::uint64_t min_rate)
      : grace_(grace), credit_(grace), min_rate_(std::max<std::uint64_t>(min_rate, 1)) {}
  std::chrono::nanoseconds credit() const { return credit_; }
  void waited(std::chrono::nanoseconds d) { credit_ -= d; }
  void took(std::uint64_t bytes) {
    const auto earned = std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(min_rate_)));
    credit_ = std::min(grace_, credit_ + earned);
  }

 private:
  std::chrono::nanoseconds grace_, credit_;
  std::uint64_t min_rate_;
};

// Blocking writes to a connection's (non-blocking) descriptor from a pool
// thread, each wait for the peer bounded by its pace. A Beast/Asio
// synchronous write stream. While it waits, `waiting_since` says since when,
// so that the server can give the place to a newcomer.
class DeadlineWriter {
 public:
  DeadlineWriter(int fd, PeerPace& pace, std::atomic<std::int64_t>& waiting_since)
      : fd_(fd), pace_(pace), waiting_since_(waiting_since) {}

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
      if (n >= 0) {
        pace_.took(static_cast<std::uint64_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      const auto credit = std::chrono::duration_cast<std::chrono::milliseconds>(pace_.credit());
      if (credit.count() <= 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      const auto start = Clock::now();
      waiting_since_ = start.time_since_epoch().count();
      pollfd waiting{fd_, POLLOUT, 0};
      const int ready = ::poll(&waiting, 1, static_cast<int>(credit.count()));
      const int err = errno;
      waiting_since_ = 0;
      pace_.waited(Clock::now() - start);
      if (ready == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      if (ready < 0 && err != EINTR) {
        ec.assign(err, boost::system::system_category());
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
  PeerPace& pace_;
  std::atomic<std::int64_t>& waiting_since_;
};

// Writes every byte, each call as large as the peer takes: asio::write would
// cut a large body into 64 KiB calls.
template <class Buffers>
void write_all(DeadlineWriter& out, const Buffers& buffers, error_code& ec) {
  beast::buffers_suffix<Buffers> rest(buffers);
  ec = {};
  while (beast::buffer_bytes(rest) > 0) {
    const std::size_t n = out.write_some(rest, ec);
    if (ec) return;
    rest.consume(n);
  }
}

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
      write_all(out_, parts, ec);
    } else {
      write_all(out_, asio::const_buffer(bytes.data(), bytes.size()), ec);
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
  response.stream = nullptr;
  response.later = nullptr;
  response.file.reset();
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

// The head of a file's answer, its length that of the file; none when HTTP
// cannot carry it.
std::optional<std::string> file_head(const ServerResponse& response, bool keep_alive) {
  http::response<http::empty_body> res;
  try {
    res.result(response.status);
    for (const auto& [name, value] : response.headers)
      if (!beast::iequals(name, "content-length")) res.insert(name, value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  res.version(11);
  res.content_length(response.file->size);
  res.keep_alive(keep_alive);
  StringSink sink;
  http::response_serializer<http::empty_body> serializer(res);
  error_code ec;
  http::write_header(sink, serializer, ec);
  return sink.bytes;
}

// A streamed answer's head and body writer, on a pool thread.
class StreamedAnswer final : public AnswerWriter {
 public:
  StreamedAnswer(DeadlineWriter& out, std::stop_token stop, bool keep_alive, bool head_only, unsigned version)
      : out_(out), stop_(std::move(stop)), keep_alive_(keep_alive), head_only_(head_only), version_(version) {}

  bool begin(unsigned status, const HttpHeaders& headers) override {
    if (begun_) return false;
    begun_ = true;
    http::response<http::empty_body> res;
    try {
      res.result(status);
      for (const auto& [name, value] : headers) res.insert(name, value);
    } catch (const std::exception&) {
      whole(ServerResponse::text(500, "internal error"));
      return false;  // in place of the answer: no body follows
    }
    res.version(11);
    std::optional<std::uint64_t> length;
    if (auto declared = find_header(headers, "content-length")) {
      try {
        length = std::stoull(*declared);
      } catch (const std::exception&) {
        return false;
      }
    }
    // HTTP/1.0 has no chunks: such a body ends with the connection.
    const bool chunked = !length && version_ >= 11;
    if (!length && !chunked) keep_alive_ = false;
    if (chunked) res.chunked(true);  // (clearing it would also drop the content-length)
    res.keep_alive(keep_alive_);
    http::response_serializer<http::empty_body> serializer(res);
    error_code ec;
    http::write_header(out_, serializer, ec);
    if (ec) return false;
    if (head_only_) {
      ended_ = keep_alive_;
      return false;  // nothing more goes out
    }
    body_.emplace(out_, chunked, length, stop_);
    return true;
  }
  bool answer(const ServerResponse& response) override {
    if (begun_) return false;
    begun_ = true;
    return whole(response);
  }

  bool write(std::string_view bytes) override { return body_ && body_->write(bytes); }
  bool sleep_for(std::chrono::milliseconds duration) override { return wait_unless_stopped(stop_, duration); }
  bool stopping() const override { return stop_.stop_requested(); }
  void fail() override {
    if (body_) body_->fail();
  }

  // True when the answer went out whole and the connection may carry the next request.
  bool finish() {
    if (!begun_) return whole(ServerResponse::text(500, "internal error")) && ended_;
    if (body_) return body_->finish() && keep_alive_;
    return ended_;
  }

 private:
  bool whole(const ServerResponse& response) {
    const bool sent = write_whole(out_, response, keep_alive_, head_only_);
    ended_ = sent && keep_alive_;
    return sent;
  }

  DeadlineWriter& out_;
  std::stop_token stop_;
  bool keep_alive_;
  bool head_only_;
  unsigned version_;
  bool begun_ = false;
  bool ended_ = false;  // a whole answer (or a HEAD's head) went out and the connection goes on
  std::optional<SocketBodyWriter> body_;
};

// Writes an answer that streams or comes later, on a pool thread; true when
// it went out whole and the connection may carry the next request.
bool write_on_pool(DeadlineWriter& out, ServerResponse response, const std::stop_token& stop, bool keep_alive,
                   bool head_only, unsigned version) {
  StreamedAnswer answer(out, stop, keep_alive, head_only, version);
  try {
    if (response.later) {
      response.later(answer);
    } else if (answer.begin(response.status, response.headers)) {
      response.stream(answer);
    }
  } catch (...) {
    return false;  // the connection closes mid-body
  }
  return answer.finish();
}

// A fixed number of threads, started as they are first needed, for handlers
// that may block and the answers they stream.
class RequestPool {
 public:
  explicit RequestPool(std::size_t size) : size_(std::max<std::size_t>(size, 1)) {}

  // Runs `job` on a pool thread; false when none is free and no more could
  // be started. With every thread started, the job waits for the first one
  // free (places ensure that is one whose peer was just dropped).
  bool run(const std::function<std::thread(std::function<void()>)>& start_thread, std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_.size() >= size_) {
      changed_.notify_one();
      return true;
    }
    auto loop = [this] { serve(); };
    try {
      threads_.push_back(start_thread ? start_thread(loop) : std::thread(loop));
    } catch (...) {
      jobs_.pop_back();
      return false;
    }
    return true;
  }

  // Lets the threads end once every job has run, and waits for them.
  void join_all() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
      changed_.notify_all();
      all.swap(threads_);
    }
    for (auto& thread : all)
      if (thread.joinable()) thread.join();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      changed_.wait(lock, [&] { return !jobs_.empty() || ending_; });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool ending_ = false;
};

}  // namespace

// Network threads accept, read heads and bodies with their deadlines, refuse,
// run quick handlers, send whole answers and files, and keep idle
// connections; each connection belongs to one of them. Pool threads run the
// other handlers and write streamed answers. A connection is in exactly one
// group while it is listed; the groups say which connection makes room for a
// newcomer. The lists, the counts and the places are shared by all threads
// under one lock; everything else of a connection is its own thread's.
struct LoopbackServer::Impl {
  // The first three, in this order, give way to newcomers; then an active one
  // that has waited longest for its peer.
  enum class Group { refused, fresh, known, active };

  struct Shard {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
    std::thread thread;
  };

  struct Connection {
    Connection(Shard& owner, PeerPace fresh_pace)
        : shard(owner), stream(owner.io), wait_timer(owner.io), pace(fresh_pace) {}
    Shard& shard;
    beast::tcp_stream stream;
    asio::steady_timer wait_timer;  // bounds a wait for the peer to take a piece of a file
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    // Under the lock.
    Group group = Group::fresh;
    std::list<std::shared_ptr<Connection>>::iterator place;
    bool listed = true;
    bool dropped = false;  // by another thread, which shut it down; its own closes it
    bool holds_place = false;
    // Since when the request has waited for its peer (ticks; 0: it does not):
    // read under the lock by any thread, written by the one serving it.
    std::atomic<std::int64_t> waiting_since{0};
    // Its own thread's.
    bool open = true;
    bool brought_request = false;  // has brought a valid request before
    bool with_thread = false;      // a pool thread owns the descriptor now
    bool head_only = false;
    bool keep_alive = false;
    unsigned version = 11;
    Clock::time_point body_until;
    ServerRequest request;
    // The answer going out from the network thread: head (and a whole body), then the file.
    std::string out;
    std::size_t out_sent = 0;
    std::optional<FileBody> file;
    std::uint64_t file_sent = 0;
    PeerPace pace;
    std::uint64_t wait_generation = 0;
    bool unsent_bounded = false;  // kFileUnsentMost is set on the socket
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  Handler handler;
  LoopbackServerOptions options;
  std::vector<std::string> allowed_hosts;  // lower case, with the port
  std::vector<std::unique_ptr<Shard>> shards;
  std::size_t next_shard = 0;  // accepting thread's
  std::optional<tcp::acceptor> acceptor;   // on the first shard
  std::optional<asio::steady_timer> backoff;
  std::uint16_t port = 0;
  std::stop_source stop_source;
  std::unique_ptr<RequestPool> pool;
  std::atomic<bool> stopping{false};
  std::once_flag stopped;

  std::mutex book;  // guards what follows
  std::array<std::list<ConnectionPtr>, 4> groups;
  std::size_t open_count = 0;     // descriptors not yet closed, dropped ones included
  std::size_t pending_drops = 0;  // dropped, not yet closed
  std::size_t places_taken = 0;
  bool accept_paused = false;  // at the cap: accepting resumes when a connection closes

  Shard& first_shard() { return *shards.front(); }
  PeerPace fresh_pace() const { return PeerPace(options.rate_grace, options.min_rate); }

  static void run_network(Shard& shard) {
    for (;;) {
      try {
        shard.io.run();
        return;
      } catch (...) {
        // A handler ran out of memory: that connection is lost, the server goes on.
      }
    }
  }

  // --- the shared lists (each with the lock held)

  void place_in_locked(const ConnectionPtr& conn, Group group) {
    if (!conn->listed) return;
    auto& to = groups[static_cast<std::size_t>(group)];
    to.splice(to.end(), groups[static_cast<std::size_t>(conn->group)], conn->place);
    conn->group = group;
    if (group != Group::active) release_place_locked(*conn);
  }

  void release_place_locked(Connection& conn) {
    if (!conn.holds_place) return;
    conn.holds_place = false;
    --places_taken;
  }

  void unlist_locked(Connection& conn) {
    if (!conn.listed) return;
    conn.listed = false;
    release_place_locked(conn);
    groups[static_cast<std::size_t>(conn.group)].erase(conn.place);
  }

  // Ends a connection, possibly another thread's: its own thread sees the
  // ends of its operations and closes it. Its descriptor is still open: only
  // a listed connection is dropped, and its thread unlists it before closing.
  void drop_locked(const ConnectionPtr& conn) {
    const int fd = conn->stream.socket().native_handle();
    unlist_locked(*conn);
    conn->dropped = true;
    ++pending_drops;
    ::shutdown(fd, SHUT_RDWR);
  }

  // The active connection that has waited longest for its peer, among those
  // holding a place when `placed`; none when every one is busy with its own work.
  ConnectionPtr longest_waiting_locked(bool placed) {
    ConnectionPtr found;
    std::int64_t since = 0;
    for (const auto& conn : groups[static_cast<std::size_t>(Group::active)]) {
      if (placed && !conn->holds_place) continue;
      const std::int64_t t = conn->waiting_since.load();
      if (t != 0 && (!found || t < since)) {
        found = conn;
        since = t;
      }
    }
    return found;
  }

  // Drops the connection that has waited longest for nothing, if any.
  void make_room_locked() {
    for (Group group : {Group::refused, Group::fresh, Group::known}) {
      auto& list = groups[static_cast<std::size_t>(group)];
      if (!list.empty()) return drop_locked(ConnectionPtr(list.front()));
    }
    if (auto waiting = longest_waiting_locked(false)) drop_locked(waiting);
  }

  // A place for the request; when all are taken, the one of the request that
  // has waited longest for its peer.
  bool take_place(const ConnectionPtr& conn) {
    std::lock_guard lock(book);
    if (conn->holds_place) return true;
    if (places_taken >= options.max_requests) {
      auto waiting = longest_waiting_locked(true);
      if (!waiting) return false;
      drop_locked(waiting);
    }
    ++places_taken;
    conn->holds_place = true;
    return true;
  }

  void place_in(const ConnectionPtr& conn, Group group) {
    std::lock_guard lock(book);
    place_in_locked(conn, group);
  }

  void close(const ConnectionPtr& conn) {
    if (!conn->open) return;
    conn->open = false;
    conn->file.reset();
    conn->out.clear();
    error_code ignored;
    conn->wait_timer.cancel();
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn->stream.close();
    bool resume = false;
    {
      std::lock_guard lock(book);
      unlist_locked(*conn);
      --open_count;
      if (conn->dropped) --pending_drops;
      resume = std::exchange(accept_paused, false);
    }
    if (resume) asio::post(first_shard().io, [this] { accept_waiting(); });
  }

  // --- accepting, on the first shard

  void wait_for_connections() {
    acceptor->async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
      if (!ec) accept_waiting();
    });
  }

  void look_again_shortly() {
    backoff->expires_after(kAcceptBackoff);
    backoff->async_wait([this](error_code ec) {
      if (!ec && !stopping) wait_for_connections();
    });
  }

  bool at_cap() {
    std::lock_guard lock(book);
    return open_count >= options.max_connections;
  }

  // At the cap with a newcomer waiting: drops one connection (unless one is
  // already on its way out) and pauses accepting until a connection has
  // closed, so the cap holds for descriptors too. False when paused.
  bool room_for_newcomer() {
    std::lock_guard lock(book);
    if (open_count < options.max_connections) return true;
    if (pending_drops == 0) make_room_locked();
    accept_paused = true;
    return false;
  }

  void accept_waiting() {
    if (stopping) return;
    for (int i = 0; i < kAcceptBatch; ++i) {
      // At the cap, room first (only for a connection that is waiting).
      if (at_cap()) {
        pollfd waiting{acceptor->native_handle(), POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0) break;
        if (!room_for_newcomer()) return;  // a connection's closing resumes it
      }
      // Close-on-exec: a child started meanwhile must not hold a connection open.
      const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        admit(fd);
        continue;
      }
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      // Out of descriptors (or memory): free one of ours that waits for
      // nothing and look again shortly; retrying at once would only spin.
      if (err == EMFILE || err == ENFILE) {
        std::lock_guard lock(book);
        make_room_locked();
      }
      return look_again_shortly();
    }
    wait_for_connections();
  }

  void admit(int fd) {
    Shard& shard = *shards[next_shard++ % shards.size()];
    ConnectionPtr conn;
    try {
      conn = std::make_shared<Connection>(shard, fresh_pace());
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
    // An answer's head and body may go out in separate writes: without this
    // the body would wait for the peer's delayed acknowledgement of the head.
    conn->stream.socket().set_option(tcp::no_delay(true), ec);
    {
      std::lock_guard lock(book);
      auto& fresh = groups[static_cast<std::size_t>(Group::fresh)];
      fresh.push_back(conn);
      conn->place = std::prev(fresh.end());
      conn->group = Group::fresh;
      ++open_count;
    }
    asio::post(shard.io, [this, conn] { read_head(conn); });
  }

  // --- reading a request, on the connection's thread

  void read_head(const ConnectionPtr& conn) {
    if (!conn->open) return;
    if (stopping) return close(conn);
    place_in(conn, conn->brought_request ? Group::known : Group::fresh);
    conn->waiting_since = 0;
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
    const bool with_body = !conn->parser->is_done();
    if (with_body && options.with_body && (req.method() == http::verb::get || conn->head_only))
      return refuse(conn, *options.with_body);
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
    // A body is held in memory and a pool thread may block: both take a place.
    if ((with_body || !options.quick_handler) && !take_place(conn)) return refuse(conn, options.too_busy);

    conn->brought_request = true;
    place_in(conn, Group::active);
    if (!with_body) return answer(conn);
    conn->parser->body_limit(options.max_body);  // a chunked body is counted as it comes
    conn->body_until = Clock::now() + options.body_deadline;
    conn->waiting_since = ticks_now();
    // Clients that ask before sending a large body get the go-ahead.
    if (beast::iequals(req[http::field::expect], "100-continue")) {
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
    if (conn->parser->is_done()) {
      conn->waiting_since = 0;
      return answer(conn);
    }
    conn->stream.expires_at(std::min(Clock::now() + options.gap_deadline, conn->body_until));
    http::async_read_some(conn->stream, conn->buffer, *conn->parser, [this, conn](error_code ec, std::size_t n) {
      if (!conn->open) return;
      if (ec == http::error::body_limit) return refuse(conn, options.too_large);
      if (ec || stopping) return close(conn);
      if (n > 0) conn->waiting_since = ticks_now();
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

  void answer(const ConnectionPtr& conn) {
    conn->stream.expires_never();
    auto& req = conn->parser->get();
    conn->request.body = std::move(req.body());
    conn->keep_alive = req.keep_alive();
    conn->version = req.version();
    if (!options.quick_handler) return hand_to_pool(conn, std::nullopt);
    ServerResponse response = handle(conn->request);
    if (response.stream || response.later) {
      if (!take_place(conn)) return refuse(conn, options.too_busy);
      return hand_to_pool(conn, std::move(response));
    }
    send_here(conn, std::move(response));
  }

  ServerResponse handle(const ServerRequest& request) const {
    try {
      return handler(request);
    } catch (...) {
      return ServerResponse::text(500, "internal error");
    }
  }

  // Runs the handler (unless it has answered) on a pool thread; an answer
  // that streams is written there, any other comes back to be sent here.
  void hand_to_pool(const ConnectionPtr& conn, std::optional<ServerResponse> ready) {
    const int fd = conn->stream.socket().native_handle();
    conn->with_thread = true;
    const bool started = pool->run(options.start_thread, [this, conn, fd, ready = std::move(ready)]() mutable {
      ServerResponse response = ready ? std::move(*ready) : handle(conn->request);
      if (!response.stream && !response.later) {
        // The connection goes back whole: only its network thread ever lets go of it.
        asio::post(conn->shard.io, [this, conn, response = std::move(response)]() mutable {
          conn->with_thread = false;
          if (!conn->open) return;
          if (stopping) return close(conn);
          send_here(conn, std::move(response));
        });
        return;
      }
      DeadlineWriter out(fd, conn->pace, conn->waiting_since);
      conn->pace = fresh_pace();
      const bool keep = write_on_pool(out, std::move(response), conn->request.stop, conn->keep_alive,
                                      conn->head_only, conn->version);
      conn->waiting_since = 0;
      asio::post(conn->shard.io, [this, conn, keep] { on_answered(conn, keep); });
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

  // Sends a whole answer or a file from this thread: as much as the peer
  // takes at once, then waiting for it without blocking anyone.
  void send_here(const ConnectionPtr& conn, ServerResponse response) {
    conn->pace = fresh_pace();
    conn->out_sent = 0;
    conn->file_sent = 0;
    std::optional<std::string> head;
    if (response.file && (head = file_head(response, conn->keep_alive))) {
      conn->out = std::move(*head);
      if (!conn->head_only) conn->file = std::move(response.file);
      if (conn->file && conn->file->size > static_cast<std::uint64_t>(kFileUnsentMost) && !conn->unsent_bounded) {
        const int fd = conn->stream.socket().native_handle();
        conn->unsent_bounded =
            ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kFileUnsentMost, sizeof kFileUnsentMost) == 0;
      }
    } else {
      if (response.file) response = ServerResponse::text(500, "internal error");
      StringSink sink;
      write_whole(sink, std::move(response), conn->keep_alive, conn->head_only);
      conn->out = std::move(sink.bytes);
    }
    pump(conn);
  }

  void pump(const ConnectionPtr& conn) {
    if (!conn->open) return;
    if (stopping) return close(conn);
    const int fd = conn->stream.socket().native_handle();
    std::uint64_t this_turn = 0;
    for (;;) {
      const bool file_left = conn->file && conn->file_sent < conn->file->size;
      ssize_t n;
      if (conn->out_sent < conn->out.size()) {
        // With a file to follow, the head waits for its first piece: one packet for a small file.
        n = ::send(fd, conn->out.data() + conn->out_sent, conn->out.size() - conn->out_sent,
                   MSG_NOSIGNAL | (file_left ? MSG_MORE : 0));
        if (n > 0) conn->out_sent += static_cast<std::size_t>(n);
      } else if (file_left) {
        if (this_turn >= kFileTurn) {
          asio::post(conn->shard.io, [this, conn] { pump(conn); });
          return;
        }
        off_t offset = static_cast<off_t>(conn->file_sent);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, conn->file->size - conn->file_sent));
        n = ::sendfile(fd, conn->file->fd->get(), &offset, want);
        if (n == 0) return close(conn);  // the file shrank: the answer breaks off short of its length
        if (n > 0) conn->file_sent += static_cast<std::uint64_t>(n);
      } else {
        return answered_here(conn);
      }
      if (n > 0) {
        conn->pace.took(static_cast<std::uint64_t>(n));
        this_turn += static_cast<std::uint64_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_to_send(conn);
      return close(conn);
    }
  }

  // Waits until the peer takes more, as long as its pace allows.
  void wait_to_send(const ConnectionPtr& conn) {
    const auto credit = conn->pace.credit();
    if (credit.count() <= 0) return close(conn);  // too slow a reader
    const auto start = Clock::now();
    const std::uint64_t generation = ++conn->wait_generation;
    conn->waiting_since = start.time_since_epoch().count();
    conn->wait_timer.expires_after(credit);
    conn->wait_timer.async_wait([conn, generation](error_code ec) {
      if (ec || !conn->open || conn->wait_generation != generation) return;
      error_code ignored;
      conn->stream.socket().cancel(ignored);
    });
    conn->stream.socket().async_wait(tcp::socket::wait_write, [this, conn, start](error_code ec) {
      ++conn->wait_generation;
      conn->wait_timer.cancel();
      conn->waiting_since = 0;
      conn->pace.waited(Clock::now() - start);
      if (!conn->open) return;
      if (ec) return close(conn);
      pump(conn);
    });
  }

  void answered_here(const ConnectionPtr& conn) {
    conn->file.reset();
    conn->out.clear();
    if (!conn->keep_alive || stopping) return close(conn);
    read_head(conn);
  }

  // Answers from the network thread and ends the connection; the body nobody
  // reads is drained for a moment first (see kLinger).
  void refuse(const ConnectionPtr& conn, const ServerResponse& response) {
    place_in(conn, Group::refused);
    conn->waiting_since = 0;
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
    auto discard = std::make_shared<std::array<char, 4096>>();  // nobody reads what lands here
    conn->stream.async_read_some(asio::buffer(*discard), [this, conn, discard](error_code ec, std::size_t) {
      if (!conn->open) return;
      if (ec || stopping) return close(conn);
      drain(conn);
    });
  }

  // --- stopping

  // Ends every listed connection: each one's thread then closes it, and a pool
  // thread writing to one comes back.
  void drop_all() {
    std::lock_guard lock(book);
    for (auto& group : groups)
      while (!group.empty()) drop_locked(ConnectionPtr(group.front()));
  }

  void stop() {
    std::call_once(stopped, [this] {
      stopping = true;
      stop_source.request_stop();
      if (shards.empty() || !first_shard().thread.joinable()) return;
      std::promise<void> closed;
      asio::post(first_shard().io, [this, &closed] {
        error_code ignored;
        acceptor->close(ignored);
        backoff->cancel();
        closed.set_value();
      });
      closed.get_future().wait();  // from here on no connection is admitted
      drop_all();
      pool->join_all();
      drop_all();  // any a pool thread handed back meanwhile
      for (auto& shard : shards) shard->keep_running.reset();
      for (auto& shard : shards)
        if (shard->thread.joinable()) shard->thread.join();
    });
  }
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Handler handler, LoopbackServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  impl->options.max_requests = std::max<std::size_t>(impl->options.max_requests, 1);
  impl->options.max_connections = std::max(impl->options.max_connections, impl->options.max_requests + 1);
  for (std::size_t i = 0; i < std::max<std::size_t>(impl->options.network_threads, 1); ++i)
    impl->shards.push_back(std::make_unique<Impl::Shard>());
  impl->acceptor.emplace(impl->first_shard().io);
  impl->backoff.emplace(impl->first_shard().io);
  impl->pool = std::make_unique<RequestPool>(impl->options.max_requests);
  auto& acceptor = *impl->acceptor;
  error_code ec;
  const auto endpoint = bind_loopback_server().front();
  // Opened close-on-exec so the listening socket never leaks into a child.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected("couldn't start a local server: " + std::string(std::strerror(errno)));
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("couldn't start a local server: " + ec.message());
  impl->port = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected("couldn't start a local server: " + ec.message());
  for (const auto& name : impl->options.host_names)
    impl->allowed_hosts.push_back(ascii_lower(name) + ":" + std::to_string(impl->port));
  Impl* raw = impl.get();
  raw->wait_for_connections();
  try {
    for (auto& shard : impl->shards) shard->thread = std::thread([s = shard.get()] { Impl::run_network(*s); });
  } catch (const std::system_error& e) {
    impl->stop();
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
