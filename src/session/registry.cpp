/*
 * Keeps every session's entry in one map under `mutex_`. Changes that may free a waiter go through
 * `locked`, which afterwards wakes `changed_` and tells the watcher. `find`, the native-id setters
 * and `unanswered_turn_folders` take `mutex_` directly and wake nobody. A turn's entry moves from
 * running (`stop` set) to answered, then to ended or handed over. `wait_for_answered_turn` and
 * `wait_for_answered_agents` block on `changed_` until those marks say so. The stop functions only
 * signal the stop sources.
 */
#include "session/registry.hpp"

#include <algorithm>

namespace vorn {

std::optional<SessionEntry> SessionRegistry::find(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Takes `mutex_` directly, not through `locked`, so no waiter or watcher is woken.
void SessionRegistry::set_native_session_id(std::string_view session_id, std::optional<std::string> native_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it != sessions_.end()) it->second.native_session_id = std::move(native_id);
}

void SessionRegistry::forget_native_session_id(std::string_view session_id, std::string_view native_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.native_session_id != native_id) return;
  it->second.native_session_id.reset();
}

TurnWait SessionRegistry::wait_for_answered_turn(std::string_view session_id, const std::optional<std::string>& start_id) {
  std::unique_lock lock(mutex_);
  auto entry = [&]() -> SessionEntry* {
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : &it->second;
  };
  // A start whose id `request_session_stop` already recorded is refused here, even when it arrives
  // after the stop.
  if (start_id && entry() && entry()->cancelled_start == start_id) return TurnWait::cancelled;
  // Without an answered turn nothing is waited for: a present `stop` means a turn still runs.
  if (!entry() || !entry()->answered) return entry() && entry()->stop ? TurnWait::running : TurnWait::idle;
  // Only one start waits at a time; a second one is told the turn runs.
  if (entry()->waiting_start) return TurnWait::running;
  std::stop_source cancel;
  // Stored so that `request_session_stop` and `stop_all_sessions` can end this wait.
  entry()->waiting_start = cancel;
  if (entry()->hand_over) entry()->hand_over->request_stop();
  // Returns when the turn is neither running nor answered, or when `cancel` is requested; each
  // `locked` change re-checks the predicate.
  changed_.wait(lock, cancel.get_token(), [&] { return !entry()->stop && !entry()->answered; });
  entry()->waiting_start.reset();
  // A cancel wins even when the predicate became true at the same time.
  return cancel.stop_requested() ? TurnWait::cancelled : TurnWait::idle;
}

bool request_session_stop(SessionRegistry& registry, std::string_view session_id, std::optional<std::string> start_id) {
  return registry.locked([&](SessionRegistry::Map& sessions) {
    auto it = sessions.find(session_id);
    if (it == sessions.end()) return false;
    if (start_id) it->second.cancelled_start = std::move(start_id);
    if (it->second.waiting_start) it->second.waiting_start->request_stop();
    if (it->second.stop) it->second.stop->request_stop();
    for (auto& ending : it->second.ending) ending.request_stop();
    // Agents in `ending` alone do not make this true.
    return it->second.stop || it->second.waiting_start;
  });
}

void session_mark_idle(SessionRegistry& registry, std::string_view session_id) {
  registry.locked([&](SessionRegistry::Map& sessions) {
    auto it = sessions.find(session_id);
    if (it == sessions.end()) return;
    it->second.stop.reset();
    it->second.hand_over.reset();
  });
}

void session_mark_answered(SessionRegistry& registry, std::string_view session_id,
                           std::optional<std::stop_source> hand_over) {
  registry.locked([&](SessionRegistry::Map& sessions) {
    auto it = sessions.find(session_id);
    // Only a running turn can be marked answered.
    if (it == sessions.end() || !it->second.stop) return;
    it->second.answered = true;
    if (hand_over) {
      // A start already waiting asks at once.
      if (it->second.waiting_start) hand_over->request_stop();
      it->second.hand_over = std::move(hand_over);
    }
  });
}

void session_mark_ended(SessionRegistry& registry, std::string_view session_id) {
  registry.locked([&](SessionRegistry::Map& sessions) {
    auto it = sessions.find(session_id);
    if (it != sessions.end()) it->second.answered = false;
  });
}

void session_hand_over(SessionRegistry& registry, std::string_view session_id, const std::stop_source& stop) {
  registry.locked([&](SessionRegistry::Map& sessions) {
    auto it = sessions.find(session_id);
    if (it == sessions.end()) return;
    // Kept so a later stop of the session still reaches this agent, while clearing `stop` and
    // `answered` releases a waiting start.
    it->second.ending.push_back(stop);
    it->second.stop.reset();
    it->second.hand_over.reset();
    it->second.answered = false;
  });
}

void session_ending_gone(SessionRegistry& registry, std::string_view session_id, const std::stop_source& stop) {
  registry.locked([&](SessionRegistry::Map& sessions) {
    auto it = sessions.find(session_id);
    // Compares stop sources by their shared stop state.
    if (it != sessions.end()) std::erase(it->second.ending, stop);
  });
}

void SessionRegistry::watch(std::function<void()> watcher) {
  std::lock_guard lock(watcher_mutex_);
  watcher_ = std::move(watcher);
}

void SessionRegistry::tell_watcher() {
  std::lock_guard lock(watcher_mutex_);
  // Runs under `watcher_mutex_` only, so `locked` can call it after `mutex_` is released.
  if (watcher_) watcher_();
}

std::vector<std::string> SessionRegistry::unanswered_turn_folders() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> folders;
  for (const auto& [id, entry] : sessions_)
    if (entry.stop && !entry.answered && std::ranges::find(folders, entry.folder) == folders.end())
      folders.push_back(entry.folder);
  return folders;
}

void SessionRegistry::wait_for_answered_agents(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Done when no running turn is answered and no handed-over agent is left, or at `deadline`.
  changed_.wait_until(lock, deadline, [&] {
    return std::ranges::none_of(sessions_, [](const auto& item) {
      const SessionEntry& entry = item.second;
      return (entry.stop && entry.answered) || !entry.ending.empty();
    });
  });
}

void stop_all_sessions(SessionRegistry& registry, std::chrono::milliseconds answered_grace) {
  registry.locked([](SessionRegistry::Map& sessions) {
    for (auto& [id, entry] : sessions) {
      if (entry.stop) entry.stop->request_stop();
      for (auto& ending : entry.ending) ending.request_stop();
      if (entry.waiting_start) entry.waiting_start->request_stop();
    }
  });
  // The wait runs after the signals, outside the registry lock, so the runners can update their
  // entries meanwhile.
  registry.wait_for_answered_agents(std::chrono::steady_clock::now() + answered_grace);
}

}  // namespace vorn
