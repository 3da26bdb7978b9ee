#pragma once
// The loopback server's connections and their places. A connection is in
// exactly one group while it is listed; the groups say which connection makes
// room for a newcomer. The lists, the counts and the places are shared by all
// threads under the book's lock; everything else of a connection is its own
// network thread's (or, while it has one, its pool thread's).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/loopback_server.hpp"
#include "net/loopback_writers.hpp"

namespace vorn::loopback {

// A network thread and what waits on it.
struct Shard {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{io.get_executor()};
  std::thread thread;
};

// The first three, in this order, give way to newcomers; then an active one
// that has waited longest for its peer.
enum class Group { refused, fresh, known, active };

struct Connection {
  Connection(Shard& owner, PeerPace fresh_pace)
      : shard(owner), stream(owner.io), wait_timer(owner.io), pace(fresh_pace) {}
  Shard& shard;
  boost::beast::tcp_stream stream;
  boost::asio::steady_timer wait_timer;  // bounds a wait for the peer to take a piece of a file
  boost::beast::flat_buffer buffer;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
  // Under the book's lock.
  Group group = Group::fresh;
  std::list<std::shared_ptr<Connection>>::iterator place;
  bool listed = true;
  bool dropped = false;  // by another thread, which shut it down; its own closes it
  bool holds_place = false;
  // Since when the request has waited for its peer (ticks; 0: it does not):
  // read under the lock by any thread, written by the one serving it.
  std::atomic<std::int64_t> waiting_since{0};
  // When the head being read is due (ticks; 0: none yet), written by its own
  // thread before it joins its group, read under the lock by the sweep.
  std::atomic<std::int64_t> head_until{0};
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
  bool unsent_bounded = false;  // the unsent-bytes bound is set on the socket
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Which connections are open, in which group, and which hold a place.
class ConnectionBook {
 public:
  ConnectionBook(std::size_t max_connections, std::size_t max_requests)
      : max_connections_(max_connections), max_requests_(max_requests) {}

  // Lists a connection just accepted as fresh.
  void admit(const ConnectionPtr& conn);
  void place_in(const ConnectionPtr& conn, Group group);
  // A place for the request; when all are taken, the one of the request that
  // has waited longest for its peer.
  bool take_place(const ConnectionPtr& conn);
  // Its own thread is closing it: it leaves the lists and the counts. True
  // when accepting was paused and may resume.
  bool closing(Connection& conn);

  bool at_cap();
  // At the cap with a newcomer waiting: drops one connection (unless one is
  // already on its way out) and pauses accepting until a connection has
  // closed, so the cap holds for descriptors too. False when paused.
  bool room_for_newcomer();
  // Out of descriptors: drops the connection that has waited longest for nothing.
  void make_room();
  // Drops the connections whose head is overdue (`now` in ticks).
  void drop_overdue_heads(std::int64_t now);
  // Ends every listed connection: each one's thread then closes it, and a
  // pool thread writing to one comes back.
  void drop_all();

 private:
  void place_in_locked(const ConnectionPtr& conn, Group group);
  void release_place_locked(Connection& conn);
  void unlist_locked(Connection& conn);
  void drop_locked(const ConnectionPtr& conn);
  ConnectionPtr longest_waiting_locked(bool placed);
  void make_room_locked();

  const std::size_t max_connections_;
  const std::size_t max_requests_;
  std::mutex mutex_;  // guards what follows
  std::array<std::list<ConnectionPtr>, 4> groups_;
  std::size_t open_count_ = 0;     // descriptors not yet closed, dropped ones included
  std::size_t pending_drops_ = 0;  // dropped, not yet closed
  std::size_t places_taken_ = 0;
  bool accept_paused_ = false;  // at the cap: accepting resumes when a connection closes
};

}  // namespace vorn::loopback
