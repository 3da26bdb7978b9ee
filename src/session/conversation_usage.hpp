#pragma once
// The totals each agent conversation has reported, kept in a small file in
// the cache folder, so a conversation continued after a restart still gets
// its turns' own usage.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "session/agent_kind.hpp"
#include "session/turn_usage.hpp"

namespace vorn {

inline constexpr std::string_view kConversationUsageFile = "conversation-usage.json";
// The most recently used conversations kept; older ones are forgotten.
inline constexpr std::size_t kConversationUsageCap = 500;

// One file of records keyed by agent and the agent's own conversation id,
// only this user's to read. Every call reads the file and a change replaces
// it atomically; calls from several threads take turns. Only a missing file
// counts as empty. One that was read and is no book (or is no regular file
// of at most 1 MiB) knows no totals, and a change first moves it aside to a
// name of its own ("<name>.unreadable-<random>"). A read that fails for a
// reason that may pass (no descriptor or memory left) leaves the file as it
// is. A change that can't be kept fails, and until one is kept the record's
// totals are not known in this run: the next turn says its share isn't known.
// In a folder that isn't ours alone nothing is read and every change fails.
class ConversationUsageBook {
 public:
  explicit ConversationUsageBook(std::filesystem::path file) : file_(std::move(file)) {}

  // The conversation's totals, or none when there is no record or it is
  // marked unknown.
  std::optional<ConversationTotals> known_totals(AgentKind agent, std::string_view conversation_id) const;
  Result<void> keep(AgentKind agent, std::string_view conversation_id, const ConversationTotals& totals);
  // The conversation has gone on without a report: its totals are no longer known.
  Result<void> mark_unknown(AgentKind agent, std::string_view conversation_id);

 private:
  std::filesystem::path file_;
};

}  // namespace vorn
