#include "net/loopback_connections.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace vorn::loopback {

namespace {

// Every shard's lock, taken in order (after the room lock) and given back on leaving.
class AllShardsLocked {
 public:
  explicit AllShardsLocked(const std::vector<std::unique_ptr<Shard>>& shards) : shards_(shards) {
    for (const auto& shard : shards_) shard->mutex.lock();
  }
  ~AllShardsLocked() {
    for (auto it = shards_.rbegin(); it != shards_.rend(); ++it) (*it)->mutex.unlock();
  }
  AllShardsLocked(const AllShardsLocked&) = delete;
  AllShardsLocked& operator=(const AllShardsLocked&) = delete;

 private:
  const std::vector<std::unique_ptr<Shard>>& shards_;
};

}  // namespace

RequestPlace& RequestPlace::operator=(RequestPlace&& other) noexcept {
  if (this != &other) {
    give_back();
    places_ = std::exchange(other.places_, nullptr);
  }
  return *this;
}

void RequestPlace::give_back() {
  if (places_) std::exchange(places_, nullptr)->taken_.fetch_sub(1);
}

RequestPlace RequestPlaces::take() {
  std::size_t taken = taken_.load();
  while (taken < most_)
    if (taken_.compare_exchange_weak(taken, taken + 1)) return RequestPlace(*this);
  return {};
}

ConnectionBook::ConnectionBook(const std::vector<std::unique_ptr<Shard>>& shards, RequestPlaces& places,
                               std::size_t max_connections, std::chrono::nanoseconds place_patience)
    : shards_(shards),
      places_(places),
      max_connections_(max_connections),
      // A newcomer's wait in the listen queue is short with a batch ended at
      // once (a flood beyond the cap is cycled through at hundreds a turn);
      // a small cap still keeps most of its connections.
      batch_(std::clamp<std::size_t>(max_connections / 4, 1, 512)),
      place_patience_(std::chrono::duration_cast<Clock::duration>(place_patience).count()) {}

void ConnectionBook::admit(const ConnectionPtr& conn) {
  conn->stalled_since = ticks_now();
  ++open_count_;
  std::lock_guard lock(conn->shard.mutex);
  auto& waiting = conn->shard.waiting;
  waiting.push_back(conn);
  conn->entry = std::prev(waiting.end());
  conn->group = Group::waiting;
}

bool ConnectionBook::place_in(const ConnectionPtr& conn, Group group) {
  std::lock_guard lock(conn->shard.mutex);
  place_in_locked(conn, group);
  return conn->listed;
}

std::stop_token ConnectionBook::begin_request(const ConnectionPtr& conn) {
  std::lock_guard lock(conn->shard.mutex);
  place_in_locked(conn, Group::active);
  return conn->request_stop.get_token();
}

bool ConnectionBook::take_place(const ConnectionPtr& conn) {
  {
    // A connection dropped while its thread went on (a peer that left while
    // its last answer was finishing, a request of its read behind) gives its
    // place back only on leaving the lists, which it has done already.
    std::lock_guard lock(conn->shard.mutex);
    if (!conn->listed) return false;
    if (conn->place) return true;
    if ((conn->place = places_.take())) return true;
  }
  std::lock_guard room_lock(room_mutex_);
  AllShardsLocked locked(shards_);
  if (!conn->listed) return false;
  if ((conn->place = places_.take())) return true;
  const std::int64_t before = ticks_now() - place_patience_;
  Connection* stalled = nullptr;
  std::int64_t since = 0;
  for (const auto& shard : shards_) {
    for (const auto& other : shard->active) {
      if (!other->place) continue;
      const std::int64_t t = other->stalled_since.load();
      if (t != 0 && (!other->reading_body.load() || t <= before) && (!stalled || t < since)) {
        stalled = other.get();
        since = t;
      }
    }
  }
  if (!stalled) return false;
  // The place passes over as it is: the count stays.
  conn->place = std::move(stalled->place);
  drop_locked(ConnectionPtr(*stalled->entry));
  return true;
}

bool ConnectionBook::closing(Connection& conn) {
  {
    std::lock_guard lock(conn.shard.mutex);
    unlist_locked(conn);
  }
  if (conn.dropped) --pending_drops_;
  --open_count_;
  return accept_paused_.exchange(false);
}

// Connections on their way out still hold descriptors: past the cap by at
// most one batch, until they have closed.
bool ConnectionBook::room() const {
  const std::size_t open = open_count_.load();
  const std::size_t pending = std::min(pending_drops_.load(), open);
  return open - pending < max_connections_ && open < max_connections_ + batch_;
}

bool ConnectionBook::at_cap() const { return !room(); }

bool ConnectionBook::room_for_newcomer(Shard& shard) {
  if (room()) return true;
  {
    std::lock_guard room_lock(room_mutex_);
    // A connection a pool thread still answers closes once that thread comes
    // back: while one batch is on its way out, the next waits for closings.
    if (!room() && pending_drops_.load() < batch_) {
      AllShardsLocked locked(shards_);
      make_room_locked();
    }
    if (room()) return true;
    shard.accept_paused = true;
    accept_paused_ = true;
  }
  // A connection that closed before the pause was marked resumes no one:
  // look once more, taking the pause back if there is room after all.
  if (room() && shard.accept_paused.exchange(false)) return true;
  return false;
}

void ConnectionBook::make_room() {
  std::lock_guard room_lock(room_mutex_);
  AllShardsLocked locked(shards_);
  make_room_locked();
}

void ConnectionBook::drop_overdue_heads(Shard& shard, std::int64_t now) {
  std::lock_guard lock(shard.mutex);
  // The list runs in the order its connections began to wait for a head, so
  // in the order their heads fall due; one only just accepted has no due
  // time yet.
  for (auto it = shard.waiting.begin(); it != shard.waiting.end();) {
    const std::int64_t due = (*it)->head_until.load();
    if (due > now) break;
    const ConnectionPtr conn = *it++;
    if (due != 0) drop_locked(conn);
  }
}

void ConnectionBook::drop(const ConnectionPtr& conn) {
  std::lock_guard lock(conn->shard.mutex);
  if (conn->listed) drop_locked(conn);
}

void ConnectionBook::drop_all() {
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    for (auto* list : {&shard->refused, &shard->waiting, &shard->active})
      while (!list->empty()) drop_locked(ConnectionPtr(list->front()));
  }
}

void ConnectionBook::place_in_locked(const ConnectionPtr& conn, Group group) {
  if (!conn->listed) return;
  // To the end of its list: the waiting list runs in the order heads fall due.
  auto& to = conn->shard.list_of(group);
  to.splice(to.end(), conn->shard.list_of(conn->group), conn->entry);
  conn->group = group;
  if (group != Group::active) conn->place.give_back();
}

void ConnectionBook::unlist_locked(Connection& conn) {
  if (!conn.listed) return;
  conn.listed = false;
  conn.place.give_back();
  conn.shard.list_of(conn.group).erase(conn.entry);
}

// Ends a connection, possibly another thread's, with its shard's lock held:
// its own thread sees the ends of its operations and closes it. Its
// descriptor is still open: only a listed connection is dropped, and its
// thread unlists it before closing. Reset, not closed in order: a peer that
// kept it waiting learns at once, and an answer it never took does not stay
// behind in the kernel.
void ConnectionBook::drop_locked(const ConnectionPtr& conn) {
  const int fd = conn->stream.socket().native_handle();
  unlist_locked(*conn);
  conn->dropped = true;
  conn->request_stop.request_stop();
  ++pending_drops_;
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(fd, SHUT_RDWR);
}

namespace {

// Whether a connection waiting for a head has bytes of it the server has
// not read yet: the wait is then the server's, not its peer's.
bool head_unread(Connection& conn) {
  if (conn.group != Group::waiting) return false;
  char next;
  return ::recv(conn.stream.socket().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

// Ends the refused connections first, then those that have held their place
// longest without progress; never one the server is at work for, nor one
// whose request has come and waits for its thread to read it (a person's
// newcomer behind the flood's).
void ConnectionBook::make_room_locked() {
  std::size_t ended = std::min(pending_drops_.load(), batch_);
  for (const auto& shard : shards_) {
    while (ended < batch_ && !shard->refused.empty()) {
      drop_locked(ConnectionPtr(shard->refused.front()));
      ++ended;
    }
  }
  if (ended == batch_) return;
  std::vector<std::pair<std::int64_t, Connection*>> stalled;
  for (const auto& shard : shards_)
    for (const auto* list : {&shard->waiting, &shard->active})
      for (const auto& conn : *list)
        if (const std::int64_t t = conn->stalled_since.load(); t != 0) stalled.emplace_back(t, conn.get());
  // Oldest first, sorted only as far as needed: a few more than the batch,
  // then, when many of those were spared, the rest.
  auto sorted = stalled.begin();
  auto sort_more = [&](std::size_t n) {
    const auto until = stalled.begin() + static_cast<std::ptrdiff_t>(std::min(n, stalled.size()));
    std::partial_sort(sorted, until, stalled.end());
    sorted = until;
  };
  sort_more(2 * batch_);
  for (auto it = stalled.begin(); ended < batch_ && it != stalled.end(); ++it) {
    if (it == sorted) sort_more(stalled.size());
    Connection& conn = *it->second;
    // Its thread sets it at work before reading, so a head it has just
    // taken in is never mistaken for none come.
    if (head_unread(conn) || conn.stalled_since.load() == 0) continue;
    drop_locked(ConnectionPtr(*conn.entry));
    ++ended;
  }
}

}  // namespace vorn::loopback
