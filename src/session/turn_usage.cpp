#include "session/turn_usage.hpp"

#include <cmath>

namespace vorn {
namespace {

std::uint64_t since(std::uint64_t total, std::uint64_t previous) { return total >= previous ? total - previous : total; }

}  // namespace

ev::Usage turn_usage(AgentKind agent, const ev::Usage& reported, ConversationTotals& totals) {
  ev::Usage own = reported;
  switch (agent) {
    case AgentKind::codex:
      own.input_tokens = since(reported.input_tokens, totals.input_tokens);
      own.output_tokens = since(reported.output_tokens, totals.output_tokens);
      totals.input_tokens = reported.input_tokens;
      totals.output_tokens = reported.output_tokens;
      break;
    case AgentKind::claude:
      if (reported.cost_usd && std::isfinite(*reported.cost_usd)) {
        const double total = *reported.cost_usd;
        own.cost_usd = total >= totals.cost_usd ? total - totals.cost_usd : total;
        totals.cost_usd = total;
      }
      break;
    case AgentKind::opencode: break;  // its step counts are the turn's own
  }
  return own;
}

}  // namespace vorn
