#pragma once
// Every allow rule the program offers for a refused call, made as the agent
// itself matches its rules: a rule is offered only where it lets the agent do
// exactly what the person saw refused, and nothing beside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "session/agent_kind.hpp"
#include "session/session_event.hpp"

namespace vorn {

// Claude Code takes redirections off a command before it looks at its rules
// (a rule that keeps them never matches), checks each part of a compound
// command on its own, and lets read-only filters at the end of a pipe run
// without a rule. Its rules are literal text but for "*". It refuses a
// command substitution and a glob whatever its rules say. So a rule holds the
// one command with its redirections cut off; a target outside the folder, a
// second command that needs a rule of its own, a subshell, a here-document, a
// command sent to the background, a substitution or a glob leave no rule that
// can allow it.
std::optional<std::string> claude_command_rule(std::string_view command);

// OpenCode matches a rule against each part of a compound command as written,
// redirections included, and reads "*" and "?" in it as patterns after turning
// every "\" into "/" in both, with no escape (so a "/" in a rule also matches
// a "\"): one rule allows a command of one part only, and none a command that
// holds any of those four characters.
std::optional<std::string> opencode_command_rule(std::string_view command);

// True when OpenCode would match a rule for this command against other commands too.
bool opencode_reads_as_pattern(std::string_view command);

// What a rule for a folder outside the working one must never open.
struct RuleScope {
  std::filesystem::path folder;  // the session's working folder
  std::optional<std::filesystem::path> home;
};

// OpenCode allows a file outside the working folder by a pattern of its
// folder, which allows every file below that folder too: a rule for one file
// alone is never matched.
struct OutsideFolderOffer {
  std::optional<std::string> rule;   // external_directory(<folder>/*)
  std::optional<std::string> label;  // "Allow writing anywhere in <folder>"
  std::optional<std::string> note;   // why no rule is offered
};
OutsideFolderOffer opencode_outside_folder_offer(std::string_view path, const RuleScope& scope);

// The allow rule that would let exactly the refused call of `tool` with
// `input` run in a later turn; none where no rule can (a call of the shell
// without its command, a tool the agent takes no rule for). A write outside
// the folder has its own offer above.
std::optional<std::string> allow_rule_for(AgentKind agent, std::string_view tool, const std::optional<Json>& input);
// The rule that allows every use of a refused tool for the session, offered
// where `allow_rule_for` has none (e.g. "Bash" for a compound command).
std::optional<std::string> session_rule_for(AgentKind agent, std::string_view tool);

// Fills in what the refusal's row offers: its rule, or the session-wide rule,
// or why none is offered.
void offer_rules(AgentKind agent, ev::PermissionDenied& denied, const RuleScope& scope);

}  // namespace vorn
