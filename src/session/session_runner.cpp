#include "session/session_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <thread>
#include <type_traits>

#include "core/event_sink.hpp"
#include "core/text.hpp"
#include "session/adapters/json_read.hpp"
#include "session/agent_adapter.hpp"
#include "session/agent_command.hpp"
#include "session/allow_rules.hpp"
#include "session/claude_history.hpp"
#include "session/conversation_usage.hpp"
#include "session/folder_variants.hpp"
#include "session/gitsafe.hpp"
#include "session/resume_failure.hpp"
#include "session/stopped_turn.hpp"

namespace vorn {
namespace {

std::string_view trim_end_unicode(std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

bool nothing_used(const ev::Usage& usage) {
  return usage.input_tokens == 0 && usage.output_tokens == 0 && usage.cost_usd.value_or(0) == 0;
}

void remove_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// Wakes a poll when the turn's stop is requested.
class StopWake {
 public:
  explicit StopWake(std::stop_token token)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        callback_(std::move(token), [fd = fd_.get()] {
          const std::uint64_t one = 1;
          [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        }) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::stop_callback<std::function<void()>> callback_;
};

class Runner {
 public:
  explicit Runner(SessionTurn turn)
      : turn_(std::move(turn)),
        stop_(turn_.stop.get_token()),
        wake_(stop_),
        hand_over_wake_(hand_over_.get_token()),
        rules_(turn_.mode == SessionMode::plan),
        random_(std::random_device{}()) {
    if (!turn_.usage_file.empty()) book_.emplace(turn_.usage_file);
  }

  void run() {
    // While the page is behind, emitting waits and the agent's output is not read, until the stop.
    EmitWaitScope waits(stop_);
    write_stdin();
    adapter_ = make_agent_adapter(turn_.agent, claude_folder_variants(turn_.folder));
    has_git_dir_ = has_own_repository(turn_.folder);
    if (!stopped_) read_streams();
    if (!stopped_ && !lingered_) wait_for_exit_or_stop();
    const std::optional<int> code = end_agent();
    if (handed_over_) {
      session_ending_gone(*turn_.registry, turn_.session_id, turn_.stop);
      return;
    }
    // The process has ended: whatever the turn still reports, a next start need only wait for "session.ended".
    mark_answered(false);
    report_end(code);
    session_mark_idle(*turn_.registry, turn_.session_id);
    turn_.instructions.reset();
    turn_.model_proxy.reset();
    emit_session_event(turn_.emitter, "vorn", ev::SessionEnded{code, stopped_before_its_end()});
    // Only now may a start that waited for this turn go on, so its events come after this end.
    session_mark_ended(*turn_.registry, turn_.session_id);
  }

 private:
  // A stop that came after the turn's end (its "turn.completed" or closing
  // error) only ended an agent that was still ending: the turn is what it did.
  bool ended_by_itself() const { return turn_completed_seen_ || closing_error_seen_; }
  bool stopped_before_its_end() const { return stopped_ && !ended_by_itself(); }

  // What the turn reports once it is over, before its "session.ended".
  void report_end(std::optional<int> code) {
    // An agent that already reported its error is not reported a second time.
    if (!turn_completed_seen_ && !stopped_before_its_end() && !error_seen_ && code.value_or(1) != 0) {
      std::string message = tail_.lines().empty() ? std::string(agent_kind_name(turn_.agent)) + " stopped unexpectedly"
                                                  : tail_.joined();
      failure_texts_.push_back(message);
      emit(ev::Error{std::move(message)});
    }
    // An agent that gives up at a refused step ends without its turn's end.
    if (!turn_completed_seen_ && !stopped_before_its_end() && !error_seen_ && refused_step_)
      emit_session_event(turn_.emitter, "vorn",
                         ev::Notice{"The agent stopped at a step that needs your approval: " + *refused_step_ +
                                    ". Allow it for this session, then ask again."});
    if (conversation_gone()) {
      turn_.registry->forget_native_session_id(turn_.session_id, *turn_.resume_id);
      emit_session_event(turn_.emitter, "vorn", ev::Notice{std::string(kConversationGoneNotice)});
    }
    keep_or_forget_stopped_turn();
    // The conversation went on without a report, so its totals are no longer known.
    if (!usage_seen_ && book_ && conversation_id() && totals_unknown_after_silent_turn(turn_.agent))
      report_unkept(book_->mark_unknown(turn_.agent, *conversation_id()));
  }

  // A start of the session takes over: the turn ends for the session now, as
  // its agent's end would report it, and the agent goes on ending unheard
  // (still ended by a stop of the session).
  void hand_over() {
    handed_over_ = true;
    const std::optional<int> code = turn_succeeded_ ? 0 : 1;
    report_end(code);
    emit_session_event(turn_.emitter, "vorn", ev::SessionEnded{code, false});
    session_hand_over(*turn_.registry, turn_.session_id, turn_.stop);
  }

  // Ends the agent as the turn requires and gives its exit code.
  std::optional<int> end_agent() {
    if (!stopped_ && !lingered_) return turn_.child.wait();
    if (ended_by_itself()) {
      // An agent that has answered is asked to end first, whether its time ran
      // out or a Stop or the program's end came, so it can finish writing what
      // it keeps (the conversation the next turn resumes); a Stop does not cut
      // that short.
      (void)turn_.child.stop(StopPlan{StopStep{StopKind::terminate, {}}});
      linger_deadline_ = std::chrono::steady_clock::now() + kLingerEndGrace;
      lingered_ = false;
      wait_for_exit_or_stop(false);
      if (!lingered_) {
        // The turn's outcome is what the agent reported: ending it afterwards
        // does not make a turn that succeeded a failure.
        const auto code = turn_.child.wait();
        return turn_succeeded_ ? 0 : code;
      }
    }
    if (!kill_process_tree(turn_.child)) return std::nullopt;
    if (ended_by_itself()) return turn_succeeded_ ? 0 : 1;
    return turn_.child.exit_code();
  }

  // A stopped Claude turn's text is kept for its conversation's reopening;
  // any other turn of the conversation ends what was kept.
  void keep_or_forget_stopped_turn() {
    if (turn_.agent != AgentKind::claude || turn_.stopped_turns_dir.empty() || !conversation_id()) return;
    const StoppedTurnStore store(turn_.stopped_turns_dir);
    if (!stopped_before_its_end()) {
      store.forget(*conversation_id());
      return;
    }
    StoppedTurn kept = streamed_.stopped();
    const auto& home = turn_.registry->home();
    if (auto transcript = home ? claude_session_file(*home, turn_.folder, *conversation_id()) : std::nullopt)
      kept.transcript_bytes = transcript->size;
    store.keep(*conversation_id(), kept);
  }

  // The turn has answered: a start of the session from now on waits for its
  // process to end instead of being refused. After its final answer Codex
  // only writes its own records before it exits, and a next turn of its
  // thread may run meanwhile: a start then takes over at once.
  void mark_answered(bool final_answer) {
    if (handed_over_) return;
    const bool offer = final_answer && turn_.agent == AgentKind::codex;
    if (answered_ && (hand_over_offered_ || !offer)) return;
    answered_ = true;
    hand_over_offered_ = offer;
    session_mark_answered(*turn_.registry, turn_.session_id, offer ? std::optional(hand_over_) : std::nullopt);
  }

  bool stop_seen() {
    if (stop_.stop_requested()) stopped_ = true;
    return stopped_;
  }

  // The agent's own conversation this turn belongs to, as far as known.
  const std::optional<std::string>& conversation_id() const {
    return reported_conversation_ ? reported_conversation_ : turn_.resume_id;
  }

  // The usage event (and notice) of a report: the turn's own share of what
  // the conversation has used.
  void emit_usage(const ev::Usage& reported) {
    usage_seen_ = true;
    const auto& conversation = conversation_id();
    // A turn that does not continue a conversation starts a new one from nothing.
    const bool continues = turn_.resume_id && conversation == turn_.resume_id;
    std::optional<ConversationTotals> before;
    if (!continues) before = ConversationTotals{};
    else if (book_) before = book_->known_totals(turn_.agent, *conversation);
    TurnUsage own = turn_usage(turn_.agent, reported, before);
    if (own.totals && conversation && book_) report_unkept(book_->keep(turn_.agent, *conversation, *own.totals));
    if (own.usage) emit(*own.usage);
    if (own.notice) emit_session_event(turn_.emitter, "vorn", ev::Notice{std::move(*own.notice)});
  }

  // The book counts an unkept change as unknown totals; the reason goes to the log.
  static void report_unkept(const Result<void>& kept) {
    if (!kept) std::fprintf(stderr, "vorn: %s\n", kept.error().c_str());
  }

  // A resumed turn that failed because the agent no longer has the conversation.
  bool conversation_gone() const {
    if (!turn_.resume_id || stopped_before_its_end() || turn_succeeded_) return false;
    const std::string stderr_text = tail_.joined();
    if (resume_not_found(turn_.agent, stderr_text)) return true;
    return std::any_of(failure_texts_.begin(), failure_texts_.end(),
                       [&](const std::string& text) { return resume_not_found(turn_.agent, text); });
  }

  // Milliseconds until a lingering agent is ended, or -1 (wait for ever).
  int poll_timeout() const {
    if (!linger_deadline_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*linger_deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }

  // Writes the whole text while watching the stop; the agent sees the end of
  // its input afterwards. Nothing is read before this ends.
  void write_stdin() {
    const int fd = turn_.child.fd(StdStream::in);
    if (fd >= 0 && turn_.stdin_text) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      std::string_view rest = *turn_.stdin_text;
      while (!rest.empty()) {
        std::array<pollfd, 2> polled{pollfd{wake_.fd(), POLLIN, 0}, pollfd{fd, POLLOUT, 0}};
        if (::poll(polled.data(), polled.size(), -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (polled[0].revents != 0) {
          stopped_ = true;
          break;
        }
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
        else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        else break;  // the agent closed its input: it reads what it got
      }
    }
    turn_.child.close_stdin();
  }

  struct Stream {
    int fd;
    LineSplitter lines;
    bool is_stdout;
  };

  void read_streams() {
    std::array<Stream, 2> streams{Stream{turn_.child.fd(StdStream::out), LineSplitter(), true},
                                  Stream{turn_.child.fd(StdStream::err), LineSplitter(), false}};
    auto open = [&] { return streams[0].fd >= 0 || streams[1].fd >= 0; };
    while (open()) {
      std::array<pollfd, 4> polled{pollfd{wake_.fd(), POLLIN, 0}, pollfd{streams[0].fd, POLLIN, 0},
                                   pollfd{streams[1].fd, POLLIN, 0}, pollfd{hand_over_fd(), POLLIN, 0}};
      const int ready = ::poll(polled.data(), polled.size(), poll_timeout());
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0 && linger_deadline_) {
        lingered_ = true;
        return;
      }
      if (polled[0].revents != 0 || stop_seen()) {
        stopped_ = true;
        return;
      }
      // A random first stream on every pass, so a flood on one cannot starve the other.
      const std::size_t first = random_() % 2;
      for (std::size_t k = 0; k < 2; ++k) {
        const std::size_t i = (first + k) % 2;
        if (streams[i].fd < 0 || polled[i + 1].revents == 0) continue;
        read_once(streams[i]);
        if (stopped_) return;
      }
      if (polled[3].revents != 0) hand_over();
    }
  }

  int hand_over_fd() const { return handed_over_ ? -1 : hand_over_wake_.fd(); }

  void read_once(Stream& stream) {
    std::array<char, kRunnerReadSize> buffer;
    ssize_t n;
    do {
      n = ::read(stream.fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    std::vector<LineSplitter::Line> lines;
    if (n > 0) {
      stream.lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), lines);
    } else {
      // The end of the stream, or a read failure, ends it for the turn.
      if (auto last = stream.lines.finish()) lines.push_back(std::move(*last));
      stream.fd = -1;
    }
    for (auto& line : lines) {
      if (handed_over_) return;  // the turn is over for the session
      if (stream.is_stdout) {
        if (stop_seen()) return;  // lines not yet translated never are
        stdout_line(line);
      } else {
        std::string text = utf8_lossy(line.bytes);
        if (!linger_deadline_ && closing_error_line(turn_.agent, text)) {
          closing_error_seen_ = true;
          linger_deadline_ = std::chrono::steady_clock::now() + turn_.linger_grace;
          mark_answered(true);
        }
        tail_.add(text);
      }
    }
  }

  void stdout_line(const LineSplitter::Line& line) {
    if (line.cut) {
      emit(ev::Notice{"An output line of " + std::string(agent_kind_name(turn_.agent)) +
                      " was longer than 32 MiB and was left out."});
      return;
    }
    std::vector<SessionEvent> passed;
    for (auto& event : adapter_->translate_line(utf8_lossy(line.bytes))) rules_.apply(std::move(event), passed);
    // A failed turn's report that nothing was used (what Claude Code gives a
    // turn that never reached the model) is no usage: it gets no usage line
    // and no cost notice, and leaves the conversation's totals as they were.
    const bool failed = std::any_of(passed.begin(), passed.end(), [](const SessionEvent& event) {
      const auto* done = std::get_if<ev::TurnCompleted>(&event);
      return done && done->is_error;
    });
    // Answered before the person sees it, so a start sent on seeing it waits rather than being refused.
    // An error may come before the agent's last word; its turn's end is final.
    bool completed = false, errored = false;
    for (const auto& event : passed) {
      completed = completed || std::holds_alternative<ev::TurnCompleted>(event);
      errored = errored || std::holds_alternative<ev::Error>(event);
    }
    if (completed || errored) mark_answered(completed);
    for (auto& event : passed) {
      if (const auto* usage = std::get_if<ev::Usage>(&event); usage && failed && nothing_used(*usage)) continue;
      emit_translated(std::move(event));
    }
  }

  void emit_translated(SessionEvent event) {
    if (auto* started = std::get_if<ev::SessionStarted>(&event); started && started->native_session_id) {
      turn_.registry->set_native_session_id(turn_.session_id, started->native_session_id);
      reported_conversation_ = started->native_session_id;
    } else if (auto* done = std::get_if<ev::TurnCompleted>(&event)) {
      turn_completed_seen_ = true;
      if (!done->is_error) turn_succeeded_ = true;
      else if (done->result) failure_texts_.push_back(*done->result);
      if (!linger_deadline_) linger_deadline_ = std::chrono::steady_clock::now() + turn_.linger_grace;
    } else if (auto* error = std::get_if<ev::Error>(&event)) {
      error_seen_ = true;
      failure_texts_.push_back(error->message);
    } else if (auto* denied = std::get_if<ev::PermissionDenied>(&event)) {
      offer_rules(turn_.agent, *denied, RuleScope{turn_.folder, turn_.registry->home()});
      refused_step_ = denied->tool;
      if (const std::string* command = denied->input ? agent_json::text(*denied->input, "command") : nullptr)
        *refused_step_ += " (" + *command + ")";
    } else if (auto* usage = std::get_if<ev::Usage>(&event)) {
      emit_usage(*usage);
      return;
    } else if (auto* delta = std::get_if<ev::MessageDelta>(&event)) {
      streamed_.delta(delta->message_id, delta->text);
    } else if (auto* message = std::get_if<ev::Message>(&event)) {
      streamed_.whole(message->message_id);
    } else if (auto* step = std::get_if<ev::StepCompleted>(&event);
               step && turn_.agent == AgentKind::codex && has_git_dir_ && step->status == StepStatus::ok &&
               std::any_of(step->files.begin(), step->files.end(), [](const FileChange& f) { return !f.diff; })) {
      try {
        step->files = gitsafe_batch_task(turn_.folder, std::move(step->files));
      } catch (const std::exception&) {
        step->files.clear();
      }
    }
    emit(std::move(event));
  }

  // Both streams ended; the agent may still run (or a grandchild held the
  // pipes and is gone), so the stop is still watched while it exits, unless
  // `watch_stop` is false.
  void wait_for_exit_or_stop(bool watch_stop = true) {
    UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, turn_.child.pid(), 0)));
    while (true) {
      if (watch_stop && stop_seen()) return;
      if (!exited && turn_.child.exit_code()) return;
      if (linger_deadline_ && poll_timeout() == 0) {
        lingered_ = true;
        return;
      }
      std::array<pollfd, 3> polled{pollfd{watch_stop ? wake_.fd() : -1, POLLIN, 0}, pollfd{exited ? exited.get() : -1, POLLIN, 0},
                                   pollfd{hand_over_fd(), POLLIN, 0}};
      const int timeout = exited ? poll_timeout() : (linger_deadline_ ? std::min(poll_timeout(), 50) : 50);
      int ready = ::poll(polled.data(), polled.size(), timeout);
      if (ready < 0 && errno != EINTR) {
        if (!exited) continue;
        return;
      }
      if (ready > 0 && polled[0].revents != 0) {
        stopped_ = true;
        return;
      }
      if (ready > 0 && polled[1].revents != 0) return;
      if (ready > 0 && polled[2].revents != 0) hand_over();
    }
  }

  void emit(SessionEvent event) { emit_session_event(turn_.emitter, turn_.emitter.source, std::move(event)); }

  SessionTurn turn_;
  std::stop_token stop_;
  StopWake wake_;
  std::stop_source hand_over_;  // asked by a start that takes over
  StopWake hand_over_wake_;
  TurnEventRules rules_;
  StderrTail tail_;
  std::unique_ptr<AgentAdapter> adapter_;
  std::minstd_rand random_;
  bool has_git_dir_ = false;
  bool turn_completed_seen_ = false;
  bool turn_succeeded_ = false;
  bool error_seen_ = false;
  bool closing_error_seen_ = false;  // on standard error: the agent's run ends with it
  bool stopped_ = false;
  // Set at "turn.completed" or the closing error: an agent still running then is ended.
  std::optional<std::chrono::steady_clock::time_point> linger_deadline_;
  bool lingered_ = false;
  std::optional<ConversationUsageBook> book_;
  std::optional<std::string> reported_conversation_;  // from this turn's "session.started"
  bool usage_seen_ = false;
  bool answered_ = false;  // told to the registry
  bool hand_over_offered_ = false;  // told to the registry
  bool handed_over_ = false;  // the turn has ended for the session; its agent is still ending
  StreamedText streamed_;  // what the person saw of answers not yet whole
  std::vector<std::string> failure_texts_;  // what the turn reported going wrong
  std::optional<std::string> refused_step_;  // the last step the agent was refused, as the person reads it
};

}  // namespace

void LineSplitter::feed(std::string_view chunk, std::vector<Line>& lines) {
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (!partial_.cut) {
      const std::size_t room = cap_ - partial_.bytes.size();
      if (piece.size() > room) {
        partial_.bytes.append(piece.substr(0, room));
        partial_.cut = true;
      } else {
        partial_.bytes.append(piece);
      }
    }
    if (nl == std::string_view::npos) break;
    if (!partial_.cut && partial_.bytes.ends_with('\r')) partial_.bytes.pop_back();
    lines.push_back(std::move(partial_));
    partial_ = Line{};
    chunk.remove_prefix(nl + 1);
  }
}

std::optional<LineSplitter::Line> LineSplitter::finish() {
  if (partial_.bytes.empty() && !partial_.cut) return std::nullopt;
  Line last = std::move(partial_);
  partial_ = Line{};
  return last;
}

void StderrTail::add(std::string_view line) {
  // Agents colour their messages for a terminal; the person reads them here.
  const std::string plain = strip_terminal_codes(line);
  std::string_view trimmed = trim_unicode(plain);
  if (trimmed.empty() || in_backtrace_) return;
  if (trimmed == "Stack backtrace:") {
    in_backtrace_ = true;
    return;
  }
  if (lines_.size() == kStderrTailLines) lines_.pop_front();
  if (trimmed.size() <= kStderrLineBytes) lines_.emplace_back(trimmed);
  else lines_.push_back(std::string(utf8_cut(trimmed, kStderrLineBytes)) + "\u2026");
}

std::string StderrTail::joined() const {
  std::string text;
  for (const auto& line : lines_) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

void TurnEventRules::apply(SessionEvent event, std::vector<SessionEvent>& out) {
  if (std::holds_alternative<ev::PlanProposed>(event)) {
    if (plan_proposed_sent_) return;
    plan_proposed_sent_ = true;
  } else if (auto* done = std::get_if<ev::TurnCompleted>(&event)) {
    if (!done->is_error && plan_mode_ && !plan_proposed_sent_ && !answer_seen_ && last_message_text_ &&
        !trim_unicode(*last_message_text_).empty()) {
      out.push_back(ev::PlanProposed{*last_message_text_});
      plan_proposed_sent_ = true;
    }
  } else if (auto* delta = std::get_if<ev::MessageDelta>(&event); delta && plan_mode_) {
    std::string text;
    if (auto held = held_answer_text_.find(delta->message_id); held != held_answer_text_.end()) {
      text = std::move(held->second);
      held_answer_text_.erase(held);
    }
    text += delta->text;
    if (text.find(kAnswerMarker) != std::string::npos) {
      answer_seen_ = true;
      remove_all(text, kAnswerMarker);
    }
    // A tail that may begin the marker waits for the next delta.
    std::size_t held = 0;
    for (std::size_t n = kAnswerMarker.size() - 1; n > 0; --n) {
      if (text.ends_with(kAnswerMarker.substr(0, n))) {
        held = n;
        break;
      }
    }
    if (held > 0) held_answer_text_[delta->message_id] = text.substr(text.size() - held);
    if (text.size() == held) return;
    text.resize(text.size() - held);
    delta->text = std::move(text);
  } else if (auto* message = std::get_if<ev::Message>(&event)) {
    if (plan_mode_) {
      if (auto held = held_answer_text_.find(message->message_id); held != held_answer_text_.end())
        held_answer_text_.erase(held);
      if (message->text.find(kAnswerMarker) != std::string::npos) {
        answer_seen_ = true;
        remove_all(message->text, kAnswerMarker);
        message->text = std::string(trim_end_unicode(message->text));
      }
    }
    last_message_text_ = message->text;
  }
  out.push_back(std::move(event));
}

bool closing_error_line(AgentKind agent, std::string_view line) {
  // Codex and OpenCode end their run with "Error: " and the reason, Codex
  // perhaps seconds before its process is gone.
  if (agent == AgentKind::claude) return false;
  const std::string plain = strip_terminal_codes(line);
  return trim_unicode(plain).starts_with("Error: ");
}

void session_runner(SessionTurn turn) { Runner(std::move(turn)).run(); }

void start_session_runner(SessionTurn turn) {
  // A thread that cannot start ends the program, as every needed thread does.
  std::thread([turn = std::move(turn)]() mutable { session_runner(std::move(turn)); }).detach();
}

}  // namespace vorn
