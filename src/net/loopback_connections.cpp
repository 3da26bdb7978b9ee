#include "net/loopback_connections.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace vorn::loopback {

ConnectionBook::ConnectionBook(std::size_t max_connections, std::size_t max_requests,
                               std::chrono::nanoseconds place_patience)
    : max_connections_(max_connections),
      max_requests_(max_requests),
      // A newcomer's wait in the listen queue is short with a batch ended at
      // once; a small cap still keeps most of its connections.
      batch_(std::clamp<std::size_t>(max_connections / 4, 1, 64)),
      place_patience_(std::chrono::duration_cast<Clock::duration>(place_patience).count()) {}

std::list<ConnectionPtr>& ConnectionBook::list_of(Group group) {
  return group == Group::refused ? refused_ : group == Group::waiting ? waiting_ : active_;
}

void ConnectionBook::admit(const ConnectionPtr& conn) {
  conn->stalled_since = ticks_now();
  std::lock_guard lock(mutex_);
  waiting_.push_back(conn);
  conn->place = std::prev(waiting_.end());
  conn->group = Group::waiting;
  ++open_count_;
}

void ConnectionBook::place_in(const ConnectionPtr& conn, Group group) {
  std::lock_guard lock(mutex_);
  place_in_locked(conn, group);
}

std::stop_token ConnectionBook::begin_request(const ConnectionPtr& conn) {
  std::lock_guard lock(mutex_);
  place_in_locked(conn, Group::active);
  conn->request_stop = std::stop_source();
  if (!conn->listed) conn->request_stop.request_stop();
  return conn->request_stop.get_token();
}

bool ConnectionBook::take_place(const ConnectionPtr& conn) {
  std::lock_guard lock(mutex_);
  if (conn->holds_place) return true;
  if (places_taken_ >= max_requests_) {
    const std::int64_t before = ticks_now() - place_patience_;
    ConnectionPtr stalled;
    std::int64_t since = 0;
    for (const auto& other : active_) {
      if (!other->holds_place) continue;
      const std::int64_t t = other->stalled_since.load();
      if (t != 0 && (!other->reading_body.load() || t <= before) && (!stalled || t < since)) {
        stalled = other;
        since = t;
      }
    }
    if (!stalled) return false;
    drop_locked(stalled);
  }
  ++places_taken_;
  conn->holds_place = true;
  return true;
}

bool ConnectionBook::closing(Connection& conn) {
  std::lock_guard lock(mutex_);
  unlist_locked(conn);
  --open_count_;
  if (conn.dropped) --pending_drops_;
  return std::exchange(accept_paused_, false);
}

// Connections on their way out still hold descriptors: past the cap by at
// most one batch, until they have closed.
bool ConnectionBook::room_locked() const {
  return open_count_ - pending_drops_ < max_connections_ && open_count_ < max_connections_ + batch_;
}

bool ConnectionBook::at_cap() {
  std::lock_guard lock(mutex_);
  return !room_locked();
}

bool ConnectionBook::room_for_newcomer() {
  std::lock_guard lock(mutex_);
  if (room_locked()) return true;
  // A connection a pool thread still answers closes once that thread comes
  // back: while one batch is on its way out, the next waits for closings.
  if (pending_drops_ < batch_) make_room_locked();
  if (room_locked()) return true;
  accept_paused_ = true;
  return false;
}

void ConnectionBook::make_room() {
  std::lock_guard lock(mutex_);
  make_room_locked();
}

void ConnectionBook::drop_overdue_heads(std::int64_t now) {
  std::lock_guard lock(mutex_);
  // The list runs in the order its connections began to wait for a head, so
  // in the order their heads fall due; one only just accepted has no due
  // time yet.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const std::int64_t due = (*it)->head_until.load();
    if (due > now) break;
    const ConnectionPtr conn = *it++;
    if (due != 0) drop_locked(conn);
  }
}

void ConnectionBook::drop(const ConnectionPtr& conn) {
  std::lock_guard lock(mutex_);
  if (conn->listed) drop_locked(conn);
}

void ConnectionBook::drop_all() {
  std::lock_guard lock(mutex_);
  while (!refused_.empty()) drop_locked(ConnectionPtr(refused_.front()));
  while (!waiting_.empty()) drop_locked(ConnectionPtr(waiting_.front()));
  while (!active_.empty()) drop_locked(ConnectionPtr(active_.front()));
}

void ConnectionBook::place_in_locked(const ConnectionPtr& conn, Group group) {
  if (!conn->listed) return;
  // To the end of its list: the waiting list runs in the order heads fall due.
  auto& to = list_of(group);
  to.splice(to.end(), list_of(conn->group), conn->place);
  conn->group = group;
  if (group != Group::active) release_place_locked(*conn);
}

void ConnectionBook::release_place_locked(Connection& conn) {
  if (!conn.holds_place) return;
  conn.holds_place = false;
  --places_taken_;
}

void ConnectionBook::unlist_locked(Connection& conn) {
  if (!conn.listed) return;
  conn.listed = false;
  release_place_locked(conn);
  list_of(conn.group).erase(conn.place);
}

// Ends a connection, possibly another thread's: its own thread sees the
// ends of its operations and closes it. Its descriptor is still open: only
// a listed connection is dropped, and its thread unlists it before closing.
// Reset, not closed in order: a peer that kept it waiting learns at once,
// and an answer it never took does not stay behind in the kernel.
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

// Ends the refused connections first, then those that have held their place
// longest without progress; never one the server is at work for.
void ConnectionBook::make_room_locked() {
  std::size_t ended = std::min(pending_drops_, batch_);
  while (ended < batch_ && !refused_.empty()) {
    drop_locked(ConnectionPtr(refused_.front()));
    ++ended;
  }
  if (ended == batch_) return;
  std::vector<std::pair<std::int64_t, Connection*>> stalled;
  stalled.reserve(waiting_.size() + active_.size());
  for (const auto* list : {&waiting_, &active_})
    for (const auto& conn : *list)
      if (const std::int64_t t = conn->stalled_since.load(); t != 0) stalled.emplace_back(t, conn.get());
  const std::size_t count = std::min(batch_ - ended, stalled.size());
  std::partial_sort(stalled.begin(), stalled.begin() + static_cast<std::ptrdiff_t>(count), stalled.end());
  for (std::size_t i = 0; i < count; ++i) {
    Connection& conn = *stalled[i].second;
    drop_locked(ConnectionPtr(*conn.place));
  }
}

}  // namespace vorn::loopback
