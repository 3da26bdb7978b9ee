/*
 * Turns an agent's reported usage into the turn's own share and the conversation totals to keep.
 * OpenCode's report passes through unchanged. For Codex, token totals are subtracted from
 * `before`; for Claude Code, tokens pass through and the cost total is subtracted. A missing
 * `before` or a report below it yields a notice instead of that figure.
 */
#include "session/turn_usage.hpp"

#include <cmath>
#include <cstdio>

namespace vorn {
namespace {

// Four decimals, e.g. 1.5 gives "$1.5000".
std::string dollars(double amount) {
  char text[64];
  std::snprintf(text, sizeof text, "$%.4f", amount);
  return text;
}

}  // namespace

TurnUsage turn_usage(AgentKind agent, const ev::Usage& reported, const std::optional<ConversationTotals>& before) {
  TurnUsage out;
  switch (agent) {
    case AgentKind::opencode:  // its step counts are the turn's own
      out.usage = reported;
      break;
    case AgentKind::codex: {
      // Fields the report does not replace, such as cost_usd, are carried over from `before`.
      out.totals = before.value_or(ConversationTotals{});
      out.totals->input_tokens = reported.input_tokens;
      out.totals->output_tokens = reported.output_tokens;
      // With 1000 tokens in before, a report of 1500 gives 500 for the turn; a report of 800 gives
      // the notice, and the totals still become 800.
      if (before && reported.input_tokens >= before->input_tokens && reported.output_tokens >= before->output_tokens) {
        out.usage = ev::Usage{reported.input_tokens - before->input_tokens,
                              reported.output_tokens - before->output_tokens, std::nullopt};
      } else {
        out.notice = "This turn's token use isn't known: Codex counts the whole conversation, which has used " +
                     std::to_string(reported.input_tokens) + " tokens in and " +
                     std::to_string(reported.output_tokens) + " out so far.";
      }
      break;
    }
    case AgentKind::claude: {
      out.usage = ev::Usage{reported.input_tokens, reported.output_tokens, std::nullopt};
      // A missing or non-finite cost is passed on as it is and no totals are returned, so the kept
      // totals stay unchanged.
      if (!reported.cost_usd || !std::isfinite(*reported.cost_usd)) {
        out.usage->cost_usd = reported.cost_usd;
        break;
      }
      const double total = *reported.cost_usd;
      out.totals = before.value_or(ConversationTotals{});
      out.totals->cost_usd = total;
      if (before && total >= before->cost_usd) {
        out.usage->cost_usd = total - before->cost_usd;
      } else {
        out.notice = "This turn's cost isn't known: Claude Code counts the whole conversation, which has cost " +
                     dollars(total) + " so far.";
      }
      break;
    }
  }
  return out;
}

bool totals_unknown_after_silent_turn(AgentKind agent) { return agent == AgentKind::codex; }

}  // namespace vorn
