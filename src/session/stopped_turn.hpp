#pragma once
// What a Claude Code turn the person stopped had shown of its answer. Claude
// Code writes neither that text nor the stop to its transcript, so it is kept
// per conversation in the cache folder, and a reopened conversation shows it
// where the transcript ends.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/claude_history.hpp"

namespace vorn {

inline constexpr std::string_view kStoppedTurnsDir = "claude-stopped-turns";
// The text kept of one stopped turn; what streamed beyond it is left out.
inline constexpr std::size_t kStoppedTextCap = 256 * 1024;
// The most recently stopped conversations kept; older ones are forgotten.
inline constexpr std::size_t kStoppedTurnsKept = 100;

struct StoppedTurn {
  std::string message_id;
  std::string text;  // may be empty: the turn was stopped before it showed any
  // The transcript's size when the turn was stopped: a transcript that has
  // grown since went on without this program, so the stop is no longer its end.
  std::uint64_t transcript_bytes = 0;
};

// One file per conversation in `dir`, private to the person, each replaced
// atomically. `dir` and the folder it is in must be the person's alone: in
// folders another account owns or may write in nothing is kept, forgotten or
// read. A failure to keep or forget is dropped: the conversation then reopens
// as its transcript has it.
class StoppedTurnStore {
 public:
  explicit StoppedTurnStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void keep(std::string_view conversation_id, const StoppedTurn& turn) const;
  // The conversation went on: its last turn is no longer the stopped one.
  void forget(std::string_view conversation_id) const;
  std::optional<StoppedTurn> find(std::string_view conversation_id) const;

 private:
  std::filesystem::path dir_;
};

// Gathers what a turn streamed of answers that never arrived whole (those
// that did are in the transcript), at most `kStoppedTextCap` bytes.
class StreamedText {
 public:
  void delta(std::string_view message_id, std::string_view text);
  void whole(std::string_view message_id);
  // The text of the answers still open, in order, and the last one's id.
  StoppedTurn stopped() const;

 private:
  struct Part {
    std::string message_id;
    std::string text;
  };
  std::vector<Part> parts_;
  std::size_t bytes_ = 0;
};

// Adds the kept turn after the transcript's own events: its text as a
// "message", then the one stopped mark.
void add_stopped_turn(ClaudeTranscript& transcript, const StoppedTurn& turn);

}  // namespace vorn
