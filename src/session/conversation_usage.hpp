#pragma once
// The totals each agent conversation has reported, kept in a small file in
// the cache folder, so a conversation continued after a restart still gets
// its turns' own usage.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "session/agent_kind.hpp"
#include "session/turn_usage.hpp"

namespace vorn {

inline constexpr std::string_view kConversationUsageFile = "conversation-usage.json";
// The most recently used conversations kept; older ones are forgotten.
inline constexpr std::size_t kConversationUsageCap = 500;

// One file of records keyed by agent and the agent's own conversation id,
// only this user's to read. Every call reads the file and a change replaces
// it atomically; calls from several threads take turns. Only a missing file
// counts as empty: one that cannot be read knows no totals, and a change
// first moves it aside to a name of its own ("<name>.unreadable-<random>"),
// or is dropped when it can't. A failed write is dropped: the next turn then
// says its share isn't known.
class ConversationUsageBook {
 public:
  explicit ConversationUsageBook(std::filesystem::path file) : file_(std::move(file)) {}

  // The conversation's totals, or none when there is no record or it is
  // marked unknown.
  std::optional<ConversationTotals> known_totals(AgentKind agent, std::string_view conversation_id) const;
  void keep(AgentKind agent, std::string_view conversation_id, const ConversationTotals& totals);
  // The conversation has gone on without a report: its totals are no longer known.
  void mark_unknown(AgentKind agent, std::string_view conversation_id);

 private:
  std::filesystem::path file_;
};

}  // namespace vorn
