#include "net/loopback_connections.hpp"

#include <sys/socket.h>

#include <utility>

namespace vorn::loopback {

namespace {
std::size_t index(Group group) { return static_cast<std::size_t>(group); }
}  // namespace

void ConnectionBook::admit(const ConnectionPtr& conn) {
  std::lock_guard lock(mutex_);
  auto& fresh = groups_[index(Group::fresh)];
  fresh.push_back(conn);
  conn->place = std::prev(fresh.end());
  conn->group = Group::fresh;
  ++open_count_;
}

void ConnectionBook::place_in(const ConnectionPtr& conn, Group group) {
  std::lock_guard lock(mutex_);
  place_in_locked(conn, group);
}

bool ConnectionBook::take_place(const ConnectionPtr& conn) {
  std::lock_guard lock(mutex_);
  if (conn->holds_place) return true;
  if (places_taken_ >= max_requests_) {
    auto waiting = longest_waiting_locked(true);
    if (!waiting) return false;
    drop_locked(waiting);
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

bool ConnectionBook::at_cap() {
  std::lock_guard lock(mutex_);
  return open_count_ >= max_connections_;
}

bool ConnectionBook::room_for_newcomer() {
  std::lock_guard lock(mutex_);
  if (open_count_ < max_connections_) return true;
  if (pending_drops_ == 0) make_room_locked();
  accept_paused_ = true;
  return false;
}

void ConnectionBook::make_room() {
  std::lock_guard lock(mutex_);
  make_room_locked();
}

void ConnectionBook::drop_overdue_heads(std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Each list runs in the order its connections joined, so in the order
  // their heads fall due; one only just accepted has no due time yet.
  for (Group group : {Group::fresh, Group::known}) {
    auto& list = groups_[index(group)];
    for (auto it = list.begin(); it != list.end();) {
      const std::int64_t due = (*it)->head_until.load();
      if (due > now) break;
      const ConnectionPtr conn = *it++;
      if (due != 0) drop_locked(conn);
    }
  }
}

void ConnectionBook::drop_all() {
  std::lock_guard lock(mutex_);
  for (auto& group : groups_)
    while (!group.empty()) drop_locked(ConnectionPtr(group.front()));
}

void ConnectionBook::place_in_locked(const ConnectionPtr& conn, Group group) {
  if (!conn->listed) return;
  auto& to = groups_[index(group)];
  to.splice(to.end(), groups_[index(conn->group)], conn->place);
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
  groups_[index(conn.group)].erase(conn.place);
}

// Ends a connection, possibly another thread's: its own thread sees the
// ends of its operations and closes it. Its descriptor is still open: only
// a listed connection is dropped, and its thread unlists it before closing.
void ConnectionBook::drop_locked(const ConnectionPtr& conn) {
  const int fd = conn->stream.socket().native_handle();
  unlist_locked(*conn);
  conn->dropped = true;
  ++pending_drops_;
  ::shutdown(fd, SHUT_RDWR);
}

// The active connection that has waited longest for its peer, among those
// holding a place when `placed`; none when every one is busy with its own work.
ConnectionPtr ConnectionBook::longest_waiting_locked(bool placed) {
  ConnectionPtr found;
  std::int64_t since = 0;
  for (const auto& conn : groups_[index(Group::active)]) {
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
void ConnectionBook::make_room_locked() {
  for (Group group : {Group::refused, Group::fresh, Group::known}) {
    auto& list = groups_[index(group)];
    if (!list.empty()) return drop_locked(ConnectionPtr(list.front()));
  }
  if (auto waiting = longest_waiting_locked(false)) drop_locked(waiting);
}

}  // namespace vorn::loopback
