#pragma once
// Every session of the program's run and whether a turn of it is running.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "session/agent_kind.hpp"
#include "session/emitter.hpp"

namespace vorn {

// How long the program's end waits for answered turns' agents: their time to
// end when asked (the runner's) and a little more for the kill after it.
inline constexpr std::chrono::milliseconds kAnsweredEndWait{3000};

struct SessionEntry {
  std::string folder;  // path of the working folder the session was created in
  AgentKind agent = AgentKind::claude;  // agent of the latest turn
  std::optional<std::string> native_session_id;  // the agent's own id, to continue its conversation
  SessionSeq seq = new_session_seq();
  // Present exactly while a turn runs. A stop requested before the runner
  // watches it stays requested, so it is never lost.
  std::optional<std::stop_source> stop;
  // The latest turn has answered (its "turn.completed" or the agent's
  // closing error, or its process ended) and its "session.ended" has not
  // gone out yet: a start waits for that end instead of being refused.
  bool answered = false;
  // Present while a start waits for the answered turn's process to end;
  // `session_stop` cancels that start through it.
  std::optional<std::stop_source> waiting_start;
  // Present while the answered turn's agent may be left to end beside the
  // next turn: a waiting start asks through it for the turn's end at once.
  std::optional<std::stop_source> hand_over;
  // The stop signals of turns that ended for the session while their agent
  // still runs: a stop of the session ends those agents too.
  std::vector<std::stop_source> ending;
  // The start that `session_stop` gave up by its id. Starts run on workers, so
  // one sent before the stop may reach its wait after it: it is cancelled then.
  std::optional<std::string> cancelled_start;
};

// What a start of the session finds once any answered turn of it has ended.
enum class TurnWait {
  idle,       // no turn runs (any more)
  running,    // a turn runs that has not answered, or another start already waits
  cancelled,  // `session_stop` cancelled the waiting start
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
  // Whoever waits for a change of an entry is woken afterwards, and the
  // watcher is told.
  template <class F>
  decltype(auto) locked(F&& f) {
    struct WakeWaiters {
      SessionRegistry& registry;
      ~WakeWaiters() {
        registry.changed_.notify_all();
        registry.tell_watcher();
      }
    } wake{*this};
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(sessions_);
  }

  // `watcher` is called, on the thread that made it and outside the registry
  // lock, after every change of the entries that may have changed which turns
  // run (and after others): it must neither wait nor take the registry lock
  // on that thread. One watcher at a time; an empty one ends the watching.
  void watch(std::function<void()> watcher);

  // For a session whose turn has answered: waits until that turn has ended
  // ("session.ended" gone out), or until `session_stop` cancels the wait; a
  // turn that can hand over is asked to end at once. Answers at once for any
  // other session, and for a start `session_stop` already gave up by its
  // `start_id`.
  TurnWait wait_for_answered_turn(std::string_view session_id, const std::optional<std::string>& start_id = std::nullopt);

  // The folders (as their sessions hold them) of the turns that run and have
  // not answered yet, each once. An answered turn whose agent is still ending
  // is over for the person: quitting ends that agent without asking. The
  // watcher is not told of this read.
  std::vector<std::string> unanswered_turn_folders() const;
  // Waits until no answered turn's agent is still ending, or until `deadline`.
  void wait_for_answered_agents(std::chrono::steady_clock::time_point deadline);

  // A copy of one entry, or none.
  std::optional<SessionEntry> find(std::string_view session_id) const;
  // Records the agent's own id that a turn reported; an unknown session is skipped.
  void set_native_session_id(std::string_view session_id, std::optional<std::string> native_id);
  // Forgets the agent's own id when it is still `native_id` (the agent no
  // longer has that conversation), so the next turn starts a new one.
  void forget_native_session_id(std::string_view session_id, std::string_view native_id);

 private:
  void tell_watcher();

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::mutex watcher_mutex_;
  std::function<void()> watcher_;
  Map sessions_;
  std::optional<std::filesystem::path> home_;
};

// The body of the command `session_stop`: signals the running turn of the
// session and the agents of its turns still ending, cancels a start waiting
// for it (and the start `start_id`, should it come later), and answers true
// when there was a turn or a start. Entries are not changed; the
// runner clears the signal when its turn ends.
bool request_session_stop(SessionRegistry& registry, std::string_view session_id,
                          std::optional<std::string> start_id = std::nullopt);
// Drops the session's stop signal, so it can take its next turn.
void session_mark_idle(SessionRegistry& registry, std::string_view session_id);
// Marks the session's running turn as answered: a start may now wait for its
// end, and ask for it at once through `hand_over` when that is given.
void session_mark_answered(SessionRegistry& registry, std::string_view session_id,
                           std::optional<std::stop_source> hand_over = std::nullopt);
// The answered turn's "session.ended" has gone out: a start waiting for it goes on.
void session_mark_ended(SessionRegistry& registry, std::string_view session_id);
// The answered turn has ended for the session (its "session.ended" has gone
// out) while its agent still runs: the session is free for its next turn, and
// a stop of the session still reaches that agent through `stop`.
void session_hand_over(SessionRegistry& registry, std::string_view session_id, const std::stop_source& stop);
// The agent of a turn handed over has ended.
void session_ending_gone(SessionRegistry& registry, std::string_view session_id, const std::stop_source& stop);
// Signals every running turn and every agent still ending, and cancels every
// waiting start; removes nothing. Waits only for the agents of answered turns,
// up to `answered_grace`: they are asked to end before they are killed, and
// what ends the program's process trees next must not cut that short.
void stop_all_sessions(SessionRegistry& registry, std::chrono::milliseconds answered_grace = kAnsweredEndWait);

}  // namespace vorn
