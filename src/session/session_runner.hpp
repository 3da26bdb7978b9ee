#pragma once
// One coding turn from the spawned agent to "session.ended": feeding its
// standard input, translating its output lines into session events, keeping
// its last error lines, the plan-mode rules, the Codex diffs, and ending the
// agent's whole process tree when the turn is stopped.
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "session/agent_kind.hpp"
#include "session/emitter.hpp"
#include "session/instructions_file.hpp"
#include "session/model_proxy.hpp"
#include "session/registry.hpp"
#include "session/session_event.hpp"
#include "session/session_mode.hpp"

namespace vorn {

// Begins a plan-mode reply that is a plain answer, not a plan.
inline constexpr std::string_view kAnswerMarker = "[[answer]]";
inline constexpr std::size_t kRunnerReadSize = 8192;
// One output line beyond this is cut off, so an agent that never ends its
// line cannot take unbounded memory.
inline constexpr std::size_t kAgentLineCap = 32 * 1024 * 1024;
inline constexpr std::size_t kStderrTailLines = 20;
inline constexpr std::size_t kStderrLineBytes = 400;
// How long an agent may go on running after its "turn.completed" (or its
// closing error report) before it is asked to end, so that background work of
// its own cannot hold the session busy; agents finish writing their own files
// in this time. Asked to end, it has the second span before it is killed.
inline constexpr std::chrono::milliseconds kLingerGrace{3000};
inline constexpr std::chrono::milliseconds kLingerEndGrace{2000};
// The program's end waits for that span, and the kill after it.
static_assert(kLingerEndGrace < kAnsweredEndWait);

// Splits a byte stream into lines: the line feed and one carriage return
// before it are removed; a line longer than the cap keeps its first `cap`
// bytes and is marked cut.
class LineSplitter {
 public:
  struct Line {
    std::string bytes;
    bool cut = false;
  };
  explicit LineSplitter(std::size_t cap = kAgentLineCap) : cap_(cap) {}
  void feed(std::string_view chunk, std::vector<Line>& lines);
  // The last line without a line feed, if any bytes are left.
  std::optional<Line> finish();

 private:
  std::size_t cap_;
  Line partial_;
};

// The last non-blank lines of standard error, each without terminal codes,
// trimmed and cut to 400 bytes. A stack backtrace is left out: it says
// nothing the person can act on.
class StderrTail {
 public:
  void add(std::string_view line);
  const std::deque<std::string>& lines() const { return lines_; }
  std::string joined() const;

 private:
  std::deque<std::string> lines_;
  bool in_backtrace_ = false;
};

// The rules a turn's translated events pass before they go out: at most one
// "plan.proposed", and in plan mode the answer marker removed and the last
// message proposed as the plan when the agent made none.
class TurnEventRules {
 public:
  explicit TurnEventRules(bool plan_mode) : plan_mode_(plan_mode) {}
  // Appends what survives of `event` (possibly nothing, possibly one more event before it).
  void apply(SessionEvent event, std::vector<SessionEvent>& out);

 private:
  bool plan_mode_;
  bool plan_proposed_sent_ = false;
  bool answer_seen_ = false;
  std::optional<std::string> last_message_text_;
  std::map<std::string, std::string, std::less<>> held_answer_text_;
};

// Everything one turn owns, handed from `session_start` to its runner.
struct SessionTurn {
  std::string session_id;
  std::filesystem::path folder;
  AgentKind agent = AgentKind::claude;
  SessionMode mode = SessionMode::build;
  Process child;
  std::optional<std::string> stdin_text;
  std::optional<std::string> resume_id;  // the agent's own conversation this turn continues
  // The one the session's registry entry holds while the turn runs, and
  // while its agent still ends after the next turn took over.
  std::stop_source stop;
  SessionEmitter emitter;
  std::shared_ptr<SessionRegistry> registry;
  std::optional<InstructionsFile> instructions;  // deleted when the turn ends
  std::optional<ModelProxy> model_proxy;  // the turn's model endpoint, closed just before "session.ended"
  std::filesystem::path usage_file;  // where conversations' reported totals are kept; empty: nowhere
  std::filesystem::path stopped_turns_dir;  // where stopped Claude turns' text is kept; empty: nowhere
  std::chrono::milliseconds linger_grace = kLingerGrace;
};

// A standard-error line with which the agent reports the error that ends its
// run (its process exits after it, perhaps not at once).
bool closing_error_line(AgentKind agent, std::string_view line);

// Runs the turn to its end on the calling thread; emits exactly one "session.ended".
// After Codex's final answer a start of the session takes over at once: the
// turn ends for the session then, and its agent goes on ending unheard.
void session_runner(SessionTurn turn);
// Runs the turn on a thread of its own.
void start_session_runner(SessionTurn turn);

}  // namespace vorn
