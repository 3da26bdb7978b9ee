#pragma once
// The text an allow rule must hold for an agent to run exactly one shell
// command, as each agent matches its rules against the command it is about to
// run. None where no one rule can allow that command.
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Claude Code takes redirections off a command before it looks at its rules
// (a rule that keeps them never matches), checks each part of a compound
// command on its own, and lets read-only filters at the end of a pipe run
// without a rule. So a rule holds the one command with its redirections cut
// off; a target outside the folder, a second command that needs a rule of its
// own, a subshell, a here-document or a command sent to the background leave
// no rule that can allow it.
std::optional<std::string> claude_command_rule(std::string_view command);

// OpenCode matches a rule against each part of a compound command as written,
// redirections included: one rule allows a command of one part only.
std::optional<std::string> opencode_command_rule(std::string_view command);

}  // namespace vorn
