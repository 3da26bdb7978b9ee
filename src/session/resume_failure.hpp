#pragma once
// Telling from an agent's failure that the conversation it was asked to
// continue is gone (its store was deleted, or the id is from elsewhere).
#include <string_view>

#include "session/agent_kind.hpp"

namespace vorn {

// True when `text` (an error the turn reported, or the agent's standard
// error) says the agent has no conversation under the id it was given.
bool resume_not_found(AgentKind agent, std::string_view text);

// Told when a session forgets the agent's own id, so the person knows that
// the next turn starts over.
inline constexpr std::string_view kConversationGoneNotice =
    "The agent no longer has this conversation, so the next turn starts a new one.";

}  // namespace vorn
