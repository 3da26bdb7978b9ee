#pragma once
// What an agent's process is started with for one turn: its arguments, extra
// environment and standard input.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "session/agent_kind.hpp"
#include "session/session_mode.hpp"

namespace vorn {

struct OllamaProvider {
  std::string base_url;  // the local model proxy towards Ollama
  std::string model;     // a name that passed the Ollama model check
};

struct AgentInput {
  std::string prompt;               // trimmed
  std::vector<std::string> allow;   // allow rules as the front end sent them
  std::optional<std::string> resume_id;  // the agent's own session id to continue
  std::optional<std::string> model;      // untrimmed
  std::optional<std::string> hosted_base_url;  // the local proxy of the server's hosted model (OpenCode)
  std::optional<OllamaProvider> ollama;        // used only without a hosted provider (OpenCode)
  std::optional<std::string> system_prompt;
  std::optional<std::string> instructions_path;  // the turn's instructions file (OpenCode)
  bool use_mcp = false;
  bool allow_all = false;
  SessionMode mode = SessionMode::build;
};

struct AgentCommand {
  std::vector<std::string> args;  // after the executable
  std::vector<std::pair<std::string, std::string>> env;  // set in order on top of the child's environment
  std::optional<std::string> stdin_text;  // absent: standard input is the null device
  bool operator==(const AgentCommand&) const = default;
};

// A value that may stand alone in an argument list: it cannot be mistaken for
// an option (no leading "-") and holds no control character.
bool safe_argument_value(std::string_view value);

// Refuses a model name that `agent_command` would refuse; the resume id and
// instructions file play no part, so a start can check it before it claims the session.
Result<void> check_agent_model(const AgentInput& input, AgentKind kind);

// The command of one turn. Refuses a model name that is not a safe argument
// value; a resume id that is not one is dropped (the turn starts afresh).
Result<AgentCommand> agent_command(const AgentInput& input, AgentKind kind);

// True when the allow rule is valid (a tool name, optionally with an argument in parentheses).
// A bare "Bash" allows every command: the person chose it for the session.
bool check_allow_rule(std::string_view rule);
// The prompt as sent to the agent: in plan mode followed by the answer rule.
std::string plan_mode_prompt(const AgentInput& input);
// The system prompt trimmed, or none when absent or blank.
std::optional<std::string> system_prompt_text(const AgentInput& input);

// Said at the start of an OpenCode build turn that gets no shell: without
// allow-all and without a command rule, its shell is refused outright and
// OpenCode then offers the model no shell at all. None for any other turn.
std::optional<std::string> opencode_no_shell_notice(const AgentInput& input);

// The OpenCode provider entry for a local OpenAI-compatible proxy.
Json opencode_provider_entry(std::string_view name, std::string_view base_url, std::string_view model_id,
                             std::string_view model_name);
// The configuration OpenCode receives in OPENCODE_CONFIG_CONTENT.
Json opencode_config(const AgentInput& input);

}  // namespace vorn
