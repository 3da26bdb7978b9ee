#pragma once
// The loopback server's connections and their places. At the cap, room for a
// newcomer is made by ending the connections that have held their place
// longest without progress (idle, dribbling a head or a body, not taking an
// answer), so a newcomer in its first moments is the last to go and many
// connections cannot outlast one that is being served. Each network thread
// lists its own connections under a lock of its own, which other threads
// take only to end a connection or make room; the counts are shared.
// Everything else of a connection is its own network thread's (or, while it
// has one, its pool thread's).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/loopback_server.hpp"
#include "net/loopback_writers.hpp"
#include "net/unsent_budget.hpp"

namespace vorn::loopback {

// The places for requests being read or answered at once, shared by a
// server's connections; it outlives them.
class RequestPlaces;

// One request's place, held by its connection and given back when taken from
// it, dropped or destroyed: however a connection ends, its place comes back.
class RequestPlace {
 public:
  RequestPlace() = default;
  RequestPlace(RequestPlace&& other) noexcept : places_(std::exchange(other.places_, nullptr)) {}
  RequestPlace& operator=(RequestPlace&& other) noexcept;
  RequestPlace(const RequestPlace&) = delete;
  RequestPlace& operator=(const RequestPlace&) = delete;
  ~RequestPlace() { give_back(); }

  explicit operator bool() const { return places_ != nullptr; }
  void give_back();

 private:
  friend class RequestPlaces;
  explicit RequestPlace(RequestPlaces& places) : places_(&places) {}
  RequestPlaces* places_ = nullptr;
};

class RequestPlaces {
 public:
  explicit RequestPlaces(std::size_t most) : most_(most) {}
  RequestPlaces(const RequestPlaces&) = delete;
  RequestPlaces& operator=(const RequestPlaces&) = delete;

  // A free place; none when every one is held.
  RequestPlace take();

 private:
  friend class RequestPlace;
  const std::size_t most_;
  std::atomic<std::size_t> taken_{0};
};

// A refused connection only finishes its refusal; a waiting one waits for
// its next request's head; an active one is being read or answered.
enum class Group { refused, waiting, active };

struct Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// A network thread, its own listening socket (one of the port's, each
// taking its share of the newcomers) and the connections it serves.
struct Shard {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{io.get_executor()};
  std::thread thread;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> backoff;     // out of descriptors: when to look again
  std::optional<boost::asio::steady_timer> head_sweep;  // drops its connections whose head is overdue
  std::atomic<bool> accept_paused{false};  // at the cap: a connection's closing resumes it
  // Its connections by group, under `mutex`: its own thread takes it a few
  // times a request, another only to end a connection or make room.
  std::mutex mutex;
  std::list<ConnectionPtr> refused, waiting, active;
  std::list<ConnectionPtr>& list_of(Group group) {
    return group == Group::refused ? refused : group == Group::waiting ? waiting : active;
  }
};

struct Connection {
  Connection(Shard& owner, PeerPace fresh_pace)
      : shard(owner), stream(owner.io), wait_timer(owner.io), pace(fresh_pace) {}
  Shard& shard;
  boost::beast::tcp_stream stream;
  boost::asio::steady_timer wait_timer;  // bounds a wait for the peer to take a piece of a file
  boost::beast::flat_buffer buffer;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
  // Under its shard's lock.
  Group group = Group::waiting;
  std::list<std::shared_ptr<Connection>>::iterator entry;  // in its group's list
  bool listed = true;
  bool dropped = false;  // by another thread, which shut it down; its own closes it
  RequestPlace place;  // held only while listed
  std::stop_source request_stop;  // its requests'; requested when the connection is dropped
  // Since when the connection has held its place without progress (ticks;
  // 0: the server is at work for it, not waiting on its peer): from its
  // start or the end of its last answer while no whole head has come (0
  // while its thread reads what has come), from a body's start less what
  // has come at the least rate, and while the peer does not take its
  // answer, since it stopped taking. Read under the lock by any thread,
  // written by the one serving the connection.
  std::atomic<std::int64_t> stalled_since{0};
  std::atomic<bool> reading_body{false};  // its stall is that of a body, not of an answer
  // When the head being read is due (ticks; 0: none yet), written by its own
  // thread before it joins its group, read under the lock by the sweep.
  std::atomic<std::int64_t> head_until{0};
  // Its own thread's.
  std::int64_t head_wait_began = 0;  // ticks
  bool open = true;
  bool with_thread = false;  // a pool thread owns the descriptor now
  std::uint64_t watch_generation = 0;  // of the wait for a peer leaving while a pool thread answers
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
  UnsentGrant unsent;  // how much of its file may wait unsent in the socket
  int unsent_most_set = 0;  // that bound as set on the socket (0: none)
};

// Which connections are open, in which group, and which hold a place.
class ConnectionBook {
 public:
  // `place_patience`: how long a request may hold its place without
  // progress before a newcomer may take it.
  ConnectionBook(const std::vector<std::unique_ptr<Shard>>& shards, RequestPlaces& places,
                 std::size_t max_connections, std::chrono::nanoseconds place_patience);

  // Lists a connection just accepted, waiting for its first head.
  void admit(const ConnectionPtr& conn);
  // False when the connection has been dropped: its own thread is to close it.
  bool place_in(const ConnectionPtr& conn, Group group);
  // A request whose head has passed its checks: the connection is active,
  // and this is the token its handler is stopped by.
  std::stop_token begin_request(const ConnectionPtr& conn);
  // A place for the request: a free one, or that of the request whose peer
  // has kept it waiting longest: one not taking its answer, or one whose
  // body has not come on past the patience (a body may follow its head a
  // moment later); none when every place is in use, or for a connection
  // already dropped (a place is held only while listed).
  bool take_place(const ConnectionPtr& conn);
  // Its own thread is closing it: it leaves the lists and the counts. True
  // when some shard's accepting was paused and may resume.
  bool closing(Connection& conn);

  // Whether `shard` may accept one more connection now. At the cap with no
  // connection on its way out, it ends a batch of those that have held their
  // place longest without progress (refused ones first). False: the shard's
  // accepting is paused until a connection has closed, so the cap holds
  // for descriptors.
  bool room_for_newcomer(Shard& shard);
  bool at_cap() const;
  // Out of descriptors: ends a batch as at the cap.
  void make_room();
  // Drops the shard's connections whose head is overdue (`now` in ticks).
  void drop_overdue_heads(Shard& shard, std::int64_t now);
  // Ends a connection whose peer has gone.
  void drop(const ConnectionPtr& conn);
  // Ends every listed connection: each one's thread then closes it, and a
  // pool thread writing to one comes back.
  void drop_all();

 private:
  void place_in_locked(const ConnectionPtr& conn, Group group);
  void unlist_locked(Connection& conn);
  void drop_locked(const ConnectionPtr& conn);
  // With `room_mutex_` and every shard's lock held.
  void make_room_locked();
  bool room() const;

  const std::vector<std::unique_ptr<Shard>>& shards_;
  RequestPlaces& places_;
  const std::size_t max_connections_;
  const std::size_t batch_;  // connections ended at once to make room
  const std::int64_t place_patience_;  // ticks
  // One thread at a time looks over every shard (to make room, or for a
  // place to take); taken before any shard's lock, which it then takes all
  // of, in order.
  std::mutex room_mutex_;
  std::atomic<std::size_t> open_count_{0};     // descriptors not yet closed, dropped ones included
  std::atomic<std::size_t> pending_drops_{0};  // dropped, not yet closed
  std::atomic<bool> accept_paused_{false};  // some shard's
};

}  // namespace vorn::loopback
