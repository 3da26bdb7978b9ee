// Turning what agents report into the turn's own usage and readable errors.
#include <gtest/gtest.h>

#include "session/adapters/codex_adapter.hpp"
#include "session/turn_usage.hpp"

namespace vorn {
namespace {

TEST(TurnUsage, TotalsBecomeTheTurnsOwnPerAgent) {
  struct Case {
    const char* name;
    AgentKind agent;
    ConversationTotals before;
    ev::Usage reported;
    ev::Usage own;
    ConversationTotals after;
  };
  const Case cases[] = {
      {"codex first turn", AgentKind::codex, {}, {300, 50, std::nullopt}, {300, 50, std::nullopt}, {300, 50, 0}},
      {"codex resumed", AgentKind::codex, {300, 50, 0}, {600, 100, std::nullopt}, {300, 50, std::nullopt},
       {600, 100, 0}},
      {"codex totals that shrank belong to a new thread", AgentKind::codex, {900, 150, 0}, {300, 50, std::nullopt},
       {300, 50, std::nullopt}, {300, 50, 0}},
      {"claude cost is the session's, tokens the turn's", AgentKind::claude, {0, 0, 0.011}, {900, 150, 0.0176},
       {900, 150, 0.0176 - 0.011}, {0, 0, 0.0176}},
      {"claude without a cost keeps the totals", AgentKind::claude, {0, 0, 0.5}, {1, 2, std::nullopt},
       {1, 2, std::nullopt}, {0, 0, 0.5}},
      {"opencode counts per turn already", AgentKind::opencode, {7, 7, 7}, {300, 50, 0.25}, {300, 50, 0.25},
       {7, 7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationTotals totals = c.before;
    const ev::Usage own = turn_usage(c.agent, c.reported, totals);
    EXPECT_EQ(own.input_tokens, c.own.input_tokens);
    EXPECT_EQ(own.output_tokens, c.own.output_tokens);
    ASSERT_EQ(own.cost_usd.has_value(), c.own.cost_usd.has_value());
    if (own.cost_usd) {
      EXPECT_DOUBLE_EQ(*own.cost_usd, *c.own.cost_usd);
    }
    EXPECT_EQ(totals, c.after);
  }
}

TEST(CodexErrorText, AProvidersJsonBodyGivesItsMessage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"detail": {"message": "Model gpt-x is not served here", "type": "invalid_model"}})",
       "Model gpt-x is not served here"},
      {R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error"}})",
       "Incorrect API key provided."},
      {R"(unexpected status 400 Bad Request: {"detail":"Not authenticated"})",
       "unexpected status 400 Bad Request: Not authenticated"},
      {R"({"message":"quota exceeded"})", "quota exceeded"},
      {R"({"error":"overloaded"})", "overloaded"},
      // Anything else stays as Codex wrote it.
      {"unexpected status 401 Unauthorized: Incorrect API key provided, url: http://127.0.0.1:1/v1/responses",
       "unexpected status 401 Unauthorized: Incorrect API key provided, url: http://127.0.0.1:1/v1/responses"},
      {R"({"code": 500})", R"({"code": 500})"},
      {R"(body {"error": {"message": "x"}} and more)", R"(body {"error": {"message": "x"}} and more)"},
      {"{not json", "{not json"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(codex_error_text(in), out) << in;
}

}  // namespace
}  // namespace vorn
