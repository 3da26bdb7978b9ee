#pragma once
// Usage as the turn's own figures. Codex reports its thread's token totals and
// Claude Code its conversation's cost total (its token counts are already the
// turn's); the turn's own share is the difference from what the conversation
// had reached before it. Where that is not known, the turn's figure is not
// given and a notice says so.
#include <cstdint>
#include <optional>
#include <string>

#include "session/agent_kind.hpp"
#include "session/session_event.hpp"

namespace vorn {

// What an agent last reported for one of its conversations.
struct ConversationTotals {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0;
  bool operator==(const ConversationTotals&) const = default;
};

struct TurnUsage {
  std::optional<ev::Usage> usage;     // the event to send, when any part of it is known
  std::optional<std::string> notice;  // what is not known, in words
  std::optional<ConversationTotals> totals;  // the conversation's totals to keep from now on
};

// `before` holds the conversation's totals before this turn, or none when
// they are not known (a conversation continued without a record of it, or
// after a turn that ended without reporting).
TurnUsage turn_usage(AgentKind agent, const ev::Usage& reported, const std::optional<ConversationTotals>& before);

// True when the agent's reports are conversation totals, so a turn that ends
// without one leaves the next turn's share unknown. Claude Code's cost of a
// turn it was stopped in never reaches its conversation's total.
bool totals_unknown_after_silent_turn(AgentKind agent);

}  // namespace vorn
