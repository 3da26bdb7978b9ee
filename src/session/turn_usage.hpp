#pragma once
// Usage as the turn's own figures. Some agents report what their whole
// conversation has used so far; the difference from the previous report is
// what this turn used.
#include <cstdint>

#include "session/agent_kind.hpp"
#include "session/session_event.hpp"

namespace vorn {

// What an agent last reported for its conversation.
struct ConversationTotals {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0;
  bool operator==(const ConversationTotals&) const = default;
};

// The turn's own usage from what the agent reported. `totals` holds the
// conversation's previous totals and is updated to the new ones. Codex
// reports its thread's token totals; Claude Code its session's cost total
// (its token counts are already the turn's). A total smaller than the
// previous one belongs to a new conversation and is taken whole.
ev::Usage turn_usage(AgentKind agent, const ev::Usage& reported, ConversationTotals& totals);

}  // namespace vorn
