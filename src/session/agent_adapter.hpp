#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "session/agent_kind.hpp"
#include "session/session_event.hpp"

namespace vorn {

// Turns one agent's standard-output lines into session events. One instance
// serves one turn and sees its lines in order; it never fails.
class AgentAdapter {
 public:
  virtual ~AgentAdapter() = default;
  // `line` is one line of output without its line ending.
  virtual std::vector<SessionEvent> translate_line(std::string_view line) = 0;
};

// A fresh adapter for the agent, with the working folder's path variants
// (longest first) against which reported paths are made relative.
std::unique_ptr<AgentAdapter> make_agent_adapter(AgentKind kind, std::vector<std::string> roots);

}  // namespace vorn
