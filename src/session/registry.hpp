#pragma once
// Every session of the program's run and whether a turn of it is running.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "session/agent_kind.hpp"
#include "session/emitter.hpp"

namespace vorn {

struct SessionEntry {
  std::string folder;  // path of the working folder the session was created in
  AgentKind agent = AgentKind::claude;  // agent of the latest turn
  std::optional<std::string> native_session_id;  // the agent's own id, to continue its conversation
  SessionSeq seq = new_session_seq();
  // Present exactly while a turn runs. A stop requested before the runner
  // watches it stays requested, so it is never lost.
  std::optional<std::stop_source> stop;
};

class SessionRegistry {
 public:
  using Map = std::map<std::string, SessionEntry, std::less<>>;

  explicit SessionRegistry(std::optional<std::filesystem::path> home) : home_(std::move(home)) {}
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // The person's home folder, read once at start-up.
  const std::optional<std::filesystem::path>& home() const { return home_; }

  // Runs `f` with the entries under the registry lock. Keep `f` short and
  // free of waits: every session operation takes this lock.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(sessions_);
  }

  // A copy of one entry, or none.
  std::optional<SessionEntry> find(std::string_view session_id) const;
  // Records the agent's own id that a turn reported; an unknown session is skipped.
  void set_native_session_id(std::string_view session_id, std::optional<std::string> native_id);
  // Forgets the agent's own id when it is still `native_id` (the agent no
  // longer has that conversation), so the next turn starts a new one.
  void forget_native_session_id(std::string_view session_id, std::string_view native_id);

 private:
  mutable std::mutex mutex_;
  Map sessions_;
  std::optional<std::filesystem::path> home_;
};

// The body of the command `session_stop`: signals the running turn of the
// session and answers true when there was one. Entries are not changed; the
// runner clears the signal when its turn ends.
bool request_session_stop(SessionRegistry& registry, std::string_view session_id);
// Drops the session's stop signal, so it can take its next turn.
void session_mark_idle(SessionRegistry& registry, std::string_view session_id);
// Signals every running turn; waits for none and removes nothing.
void stop_all_sessions(SessionRegistry& registry);

}  // namespace vorn
