#include "net/loopback_server.hpp"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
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
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <openssl/crypto.h>

#include "core/text.hpp"
#include "net/loopback_address.hpp"
#include "net/loopback_connections.hpp"
#include "net/loopback_pool.hpp"
#include "net/loopback_writers.hpp"

namespace vorn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace loopback;

std::vector<tcp::endpoint> bind_loopback_server() {
  return {tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
}

std::size_t default_max_connections() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return kLeastMaxConnections;
  const std::size_t limit = files.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 21 : static_cast<std::size_t>(files.rlim_cur);
  const std::size_t reserve = std::max(limit / 8, std::min<std::size_t>(1024, limit / 2));
  return std::max(kLeastMaxConnections, limit - reserve);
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
constexpr std::size_t kHeadRead = 4u << 10;  // read at once while a head comes in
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
// While a file goes out, at most this much of it waits unsent in its socket
// (see UnsentBudget); the rest stays in the file until the peer has room.
// With only the least queued, on loopback the server sent nearly all of a
// file itself, woken some thirty times for each 5 MiB: twice nginx's CPU.
// The most is the socket's own largest buffer. A deep queue also moves the
// sending onto the peer, whose reads then carry it: with every answer queued
// deep, 8 connections read by 4 threads of one client got 0.9x nginx's rate,
// so only four answers at a time get the most and the rest the least.
constexpr std::int64_t kFileUnsentLeast = 16 << 10;
constexpr std::int64_t kFileUnsentMost = 4 << 20;
constexpr std::int64_t kFileUnsentBudget = 4 * kFileUnsentMost;

}  // namespace

// Network threads accept, read heads and bodies with their deadlines, refuse,
// run quick handlers, send whole answers and files, and keep idle
// connections; each connection belongs to one of them. Pool threads run the
// other handlers and write streamed answers.
struct LoopbackServer::Impl {
  Impl(Handler handler_, LoopbackServerOptions options_)
      : handler(std::move(handler_)),
        options(std::move(options_)),
        book(shards, places, options.max_connections, options.rate_grace) {}

  Handler handler;
  LoopbackServerOptions options;
  UnsentBudget unsent_budget{kFileUnsentBudget, kFileUnsentLeast, kFileUnsentMost};  // outlives the connections
  RequestPlaces places{options.max_requests};  // likewise
  std::vector<std::string> allowed_hosts;  // lower case, with the port
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<std::size_t> next_shard{0};  // the next newcomer's, whichever shard accepts it
  std::uint16_t port = 0;
  std::unique_ptr<RequestPool> pool;
  std::atomic<bool> stopping{false};
  std::once_flag stopped;

  ConnectionBook book;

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

  // How a connection ends: in order, or reset when its peer kept it waiting
  // (a body that does not come, an answer not taken) or its answer broke off,
  // so the peer learns at once and what it did not take is not kept for it.
  enum class Ending { orderly, reset };

  // Whether closing the socket, however it comes about, resets the connection.
  static void reset_when_ended(const ConnectionPtr& conn, bool reset) {
    error_code ignored;
    conn->stream.socket().set_option(asio::socket_base::linger(reset, 0), ignored);
  }

  void close(const ConnectionPtr& conn, Ending ending = Ending::orderly) {
    if (!conn->open) return;
    conn->open = false;
    conn->file.reset();
    conn->unsent.release();
    conn->out.clear();
    conn->wait_timer.cancel();
    // Out of the lists first: from then on no other thread drops it, so none
    // touches a descriptor being closed.
    const bool resume = book.closing(*conn);
    error_code ignored;
    if (ending == Ending::reset) {
      reset_when_ended(conn, true);
    } else {
      conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    conn->stream.close();
    if (resume) {
      for (auto& shard : shards)
        if (shard->accept_paused.exchange(false)) asio::post(shard->io, [this, s = shard.get()] { accept_waiting(*s); });
    }
  }

  // --- accepting, on every shard from its own listening socket

  void wait_for_connections(Shard& shard) {
    shard.acceptor->async_wait(tcp::acceptor::wait_read, [this, &shard](error_code ec) {
      if (!ec) accept_waiting(shard);
    });
  }

  // Heads are timed by a sweep every quarter of their deadline rather than
  // by a timer of each read: arming and cancelling that timer cost two of
  // the ten or so system calls of a small file's request.
  void sweep_heads(Shard& shard) {
    const auto every = std::clamp<std::chrono::milliseconds>(options.head_deadline / 4, std::chrono::milliseconds(10),
                                                             std::chrono::milliseconds(1000));
    shard.head_sweep->expires_after(every);
    shard.head_sweep->async_wait([this, &shard](error_code ec) {
      if (ec || stopping) return;
      book.drop_overdue_heads(shard, ticks_now());
      sweep_heads(shard);
    });
  }

  void look_again_shortly(Shard& shard) {
    shard.backoff->expires_after(kAcceptBackoff);
    shard.backoff->async_wait([this, &shard](error_code ec) {
      if (!ec && !stopping) wait_for_connections(shard);
    });
  }

  // Takes in what waits, a batch at a time, so that a flood's connections
  // go from the listen queue as fast as they come.
  void accept_waiting(Shard& shard) {
    if (stopping) return;
    const int listener = shard.acceptor->native_handle();
    for (int i = 0;; ++i) {
      if (i == kAcceptBatch) {
        // More may wait, and no newcomer need come to say so: go on once
        // the thread's connections have had their turn.
        asio::post(shard.io, [this, &shard] { accept_waiting(shard); });
        return;
      }
      // At the cap, room first (only for a connection that is waiting).
      if (book.at_cap()) {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 0) <= 0) break;
        if (!book.room_for_newcomer(shard)) return;  // a connection's closing resumes it
      }
      // Close-on-exec: a child started meanwhile must not hold a connection open.
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
        book.make_room();
      }
      return look_again_shortly(shard);
    }
    wait_for_connections(shard);
  }

  // Connections go to the network threads in turn, whichever took them in:
  // a few connections are spread over as many cores.
  void admit(int fd) {
    Shard& shard = *shards[next_shard.fetch_add(1, std::memory_order_relaxed) % shards.size()];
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
    book.admit(conn);
    asio::post(shard.io, [this, conn] { read_head(conn, Head::may_be_here); });
  }

  // --- reading a request, on the connection's thread

  // Right after an answer the peer has not yet had it, so its next head is
  // seldom here: a read would only find nothing. The wait is armed anew
  // each time, which reports a head that came meanwhile at once.
  enum class Head { may_be_here, after_answer };

  void read_head(const ConnectionPtr& conn, Head head) {
    if (!conn->open) return;
    if (stopping) return close(conn);
    const auto now = Clock::now();
    conn->head_until = (now + options.head_deadline).time_since_epoch().count();
    conn->head_wait_began = now.time_since_epoch().count();
    // Not yet waiting on its peer: its head may be here already.
    conn->stalled_since = 0;
    // Dropped while its last answer was going out (its peer left): a request
    // that came with that one is not served.
    if (!book.place_in(conn, Group::waiting)) return close(conn);
    conn->reading_body = false;
    conn->request = {};
    conn->parser.emplace();
    conn->parser->header_limit(kHeaderLimit);
    conn->parser->body_limit(boost::none);  // judged once the head is in
    conn->stream.expires_never();  // the sweep drops it when its head is overdue
    if (head == Head::after_answer && conn->buffer.size() == 0) return wait_for_head(conn);
    take_head(conn);
  }

  // Reads and parses what has come of a head, going on at once when it is
  // whole; else waits for the peer to send more. A head that is here is
  // taken without a turn through the event loop, and a wait costs no read
  // that only finds nothing.
  void take_head(const ConnectionPtr& conn) {
    const int fd = conn->stream.socket().native_handle();
    for (;;) {
      if (conn->buffer.size() > 0) {
        error_code ec;
        conn->buffer.consume(conn->parser->put(conn->buffer.data(), ec));
        if (ec && ec != http::error::need_more) return on_head(conn, ec);
        if (conn->parser->is_header_done()) return on_head(conn, {});
      }
      auto space = conn->buffer.prepare(kHeadRead);
      const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        conn->buffer.commit(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return close(conn);
      break;
    }
    wait_for_head(conn);
  }

  void wait_for_head(const ConnectionPtr& conn) {
    conn->stalled_since = conn->head_wait_began;
    conn->stream.socket().async_wait(tcp::socket::wait_read, [this, conn](error_code ec) {
      if (!conn->open) return;
      if (ec || stopping) return close(conn);
      conn->stalled_since = 0;
      take_head(conn);
    });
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

    if (!host_allowed(req)) return refuse(conn, options.wrong_host);
    // A body whose framing is not understood would be read as the next
    // request, or forwarded framed otherwise than its sender meant.
    if (req.count(http::field::transfer_encoding) > 0 && !conn->parser->chunked())
      return refuse(conn, ServerResponse::text(400, "a transfer coding other than a final chunked"));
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
    if ((with_body || !options.quick_handler) && !book.take_place(conn)) return refuse(conn, options.too_busy);

    request.stop = book.begin_request(conn);
    if (!with_body) return answer(conn);
    conn->parser->body_limit(options.max_body);  // a chunked body is counted as it comes
    conn->body_until = Clock::now() + options.body_deadline;
    conn->stalled_since = ticks_now();
    conn->reading_body = true;
    reset_when_ended(conn, true);  // the body's deadlines end it from within the stream
    // Clients that ask before sending a large body get the go-ahead.
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      conn->stream.expires_after(options.gap_deadline);
      asio::async_write(conn->stream, asio::buffer(kContinue.data(), kContinue.size()),
                        [this, conn](error_code ec, std::size_t) {
                          if (!conn->open) return;
                          if (ec) return close(conn, Ending::reset);
                          read_body(conn);
                        });
      return;
    }
    read_body(conn);
  }

  void read_body(const ConnectionPtr& conn) {
    if (conn->parser->is_done()) {
      conn->stalled_since = 0;
      return answer(conn);
    }
    conn->stream.expires_at(std::min(Clock::now() + options.gap_deadline, conn->body_until));
    http::async_read_some(conn->stream, conn->buffer, *conn->parser, [this, conn](error_code ec, std::size_t n) {
      if (!conn->open) return;
      if (ec == http::error::body_limit) return refuse(conn, options.too_large);
      if (ec || stopping) return close(conn, Ending::reset);
      // Bytes coming at the least rate keep the body as if it had just begun.
      const auto earned = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(std::max<std::uint64_t>(options.min_rate, 1))));
      conn->stalled_since = std::min(ticks_now(), conn->stalled_since.load() + earned.count());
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
    conn->stalled_since = 0;  // the server's turn
    if (conn->reading_body) reset_when_ended(conn, false);
    conn->reading_body = false;
    auto& req = conn->parser->get();
    conn->request.body = std::move(req.body());
    conn->keep_alive = req.keep_alive();
    conn->version = req.version();
    if (!options.quick_handler) return hand_to_pool(conn, std::nullopt);
    ServerResponse response = handle(conn->request);
    if (response.stream || response.later) {
      if (!book.take_place(conn)) return refuse(conn, options.too_busy);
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
      // A peer that left (or was dropped) before its turn has nothing done for it.
      if (conn->request.stop.stop_requested()) {
        asio::post(conn->shard.io, [this, conn] { on_answered(conn, PoolAnswer::broken); });
        return;
      }
      ServerResponse response = ready ? std::move(*ready) : handle(conn->request);
      if (!response.stream && !response.later) {
        // The connection goes back whole: only its network thread ever lets go of it.
        asio::post(conn->shard.io, [this, conn, response = std::move(response)]() mutable {
          back_from_pool(conn);
          if (!conn->open) return;
          if (stopping) return close(conn);
          send_here(conn, std::move(response));
        });
        return;
      }
      DeadlineWriter out(fd, conn->pace, conn->stalled_since);
      conn->pace = fresh_pace();
      const PoolAnswer outcome = write_on_pool(out, std::move(response), conn->request.stop, conn->keep_alive,
                                               conn->head_only, conn->version);
      conn->stalled_since = 0;
      asio::post(conn->shard.io, [this, conn, outcome] { on_answered(conn, outcome); });
    });
    if (!started) {
      conn->with_thread = false;
      return refuse(conn, options.too_busy);
    }
    watch_for_leaving(conn);
  }

  // While a pool thread answers, a peer that closes its connection (or
  // resets it) stops its request at once: a relay lets go of its upstream
  // then, not when the upstream next writes, and the place is free.
  void watch_for_leaving(const ConnectionPtr& conn) {
    const std::uint64_t generation = conn->watch_generation;
    conn->stream.socket().async_wait(tcp::socket::wait_read, [this, conn, generation](error_code ec) {
      if (ec || !conn->open || !conn->with_thread || conn->watch_generation != generation) return;
      char next;
      const ssize_t n = ::recv(conn->stream.socket().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // the next request, sent ahead: read once this answer is done
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return watch_for_leaving(conn);
      book.drop(conn);
    });
  }

  void back_from_pool(const ConnectionPtr& conn) {
    conn->with_thread = false;
    ++conn->watch_generation;
    error_code ignored;
    if (conn->open) conn->stream.socket().cancel(ignored);
  }

  void on_answered(const ConnectionPtr& conn, PoolAnswer outcome) {
    back_from_pool(conn);
    if (!conn->open) return;
    if (outcome == PoolAnswer::broken) return close(conn, Ending::reset);
    if (outcome == PoolAnswer::closing || stopping) return close(conn);
    read_head(conn, Head::after_answer);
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
      if (conn->file && conn->file->size > static_cast<std::uint64_t>(kFileUnsentLeast)) {
        if (conn->unsent.bytes() == 0) conn->unsent = unsent_budget.take();  // else still held by the last answer
        const int most = static_cast<int>(conn->unsent.bytes());
        const int fd = conn->stream.socket().native_handle();
        if (most != conn->unsent_most_set && ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &most, sizeof most) == 0)
          conn->unsent_most_set = most;
      }
    } else {
      if (response.file) response = ServerResponse::text(500, "internal error");
      conn->out = whole_answer(std::move(response), conn->keep_alive, conn->head_only);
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
        if (n == 0) return close(conn, Ending::reset);  // the file shrank: the answer breaks off short of its length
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
      return close(conn, Ending::reset);
    }
  }

  // Waits until the peer takes more, as long as its pace allows.
  void wait_to_send(const ConnectionPtr& conn) {
    const auto credit = conn->pace.credit();
    if (credit.count() <= 0) return close(conn, Ending::reset);  // too slow a reader
    const auto start = Clock::now();
    const std::uint64_t generation = ++conn->wait_generation;
    conn->stalled_since = start.time_since_epoch().count();
    conn->wait_timer.expires_after(credit);
    conn->wait_timer.async_wait([conn, generation](error_code ec) {
      if (ec || !conn->open || conn->wait_generation != generation) return;
      error_code ignored;
      conn->stream.socket().cancel(ignored);
    });
    conn->stream.socket().async_wait(tcp::socket::wait_write, [this, conn, start](error_code ec) {
      ++conn->wait_generation;
      conn->wait_timer.cancel();
      conn->stalled_since = 0;
      conn->pace.waited(Clock::now() - start);
      if (!conn->open) return;
      if (ec) return close(conn, Ending::reset);
      pump(conn);
    });
  }

  void answered_here(const ConnectionPtr& conn) {
    conn->file.reset();
    // What its peer has not yet let go out still counts, until the connection ends.
    int unsent = 0;
    if (conn->unsent.bytes() > 0 && ::ioctl(conn->stream.socket().native_handle(), SIOCOUTQNSD, &unsent) == 0 && unsent == 0)
      conn->unsent.release();
    conn->out.clear();
    if (!conn->keep_alive || stopping) return close(conn);
    read_head(conn, Head::after_answer);
  }

  // Answers from the network thread and ends the connection; the body nobody
  // reads is drained for a moment first (see kLinger).
  void refuse(const ConnectionPtr& conn, const ServerResponse& response) {
    book.place_in(conn, Group::refused);
    if (conn->reading_body) reset_when_ended(conn, false);  // the refusal must arrive
    conn->reading_body = false;
    auto bytes = std::make_shared<std::string>(whole_answer(response, false, conn->head_only));
    conn->stream.expires_after(options.gap_deadline);
    asio::async_write(conn->stream, asio::buffer(*bytes), [this, conn, bytes](error_code ec, std::size_t) {
      if (!conn->open) return;
      if (ec) return close(conn, Ending::reset);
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

  void stop() {
    std::call_once(stopped, [this] {
      stopping = true;
      if (shards.empty() || !shards.front()->thread.joinable()) return;
      for (auto& shard : shards) {
        auto close_listening = [s = shard.get()] {
          error_code ignored;
          s->acceptor->close(ignored);
          s->backoff->cancel();
          s->head_sweep->cancel();
        };
        if (!shard->thread.joinable()) {  // its thread could not be started
          close_listening();
          continue;
        }
        std::promise<void> closed;
        asio::post(shard->io, [&] {
          close_listening();
          closed.set_value();
        });
        closed.get_future().wait();
      }
      // From here on no connection is admitted.
      book.drop_all();
      pool->join_all();
      book.drop_all();  // any a pool thread handed back meanwhile
      for (auto& shard : shards) shard->keep_running.reset();
      for (auto& shard : shards)
        if (shard->thread.joinable()) shard->thread.join();
    });
  }
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Handler handler, LoopbackServerOptions options) {
  options.max_requests = std::max<std::size_t>(options.max_requests, 1);
  if (options.max_connections == 0) options.max_connections = default_max_connections();
  options.max_connections = std::max(options.max_connections, options.max_requests + 1);
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
  for (std::size_t i = 0; i < std::max<std::size_t>(impl->options.network_threads, 1); ++i)
    impl->shards.push_back(std::make_unique<Shard>());
  impl->pool = std::make_unique<RequestPool>(impl->options.max_requests);
  // Each network thread listens on the port with a socket of its own, and
  // the system spreads newcomers over their queues: none waits for one
  // thread to take in everyone's. Only sockets of this user may join the port.
  const bool shared_port = impl->shards.size() > 1;
  auto endpoint = bind_loopback_server().front();
  for (auto& shard : impl->shards) {
    shard->backoff.emplace(shard->io);
    shard->head_sweep.emplace(shard->io);
    auto& acceptor = shard->acceptor.emplace(shard->io);
    error_code ec;
    // Opened close-on-exec so the listening socket never leaks into a child.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected("couldn't start a local server: " + std::string(std::strerror(errno)));
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
    const int on = 1;
    if (!ec && shared_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      ec.assign(errno, boost::system::system_category());
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) endpoint.port(acceptor.local_endpoint(ec).port());
    if (ec) return std::unexpected("couldn't start a local server: " + ec.message());
  }
  impl->port = endpoint.port();
  for (const auto& name : impl->options.host_names)
    impl->allowed_hosts.push_back(ascii_lower(name) + ":" + std::to_string(impl->port));
  Impl* raw = impl.get();
  for (auto& shard : impl->shards) {
    raw->wait_for_connections(*shard);
    raw->sweep_heads(*shard);
  }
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
