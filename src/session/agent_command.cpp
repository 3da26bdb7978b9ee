#include "session/agent_command.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "session/adapters/json_read.hpp"
#include "session/adapters/line_helpers.hpp"
#include "session/agent_texts.hpp"
#include "session/allow_rules.hpp"

namespace vorn {
namespace {

constexpr std::string_view opencode_schema = "https://opencode.ai/config.json";
// The local proxy does not check it: the real token or key never reaches OpenCode.
constexpr std::string_view proxy_placeholder_key = "tarn-plomb";

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

bool is_build(const AgentInput& input) { return input.mode == SessionMode::build; }

// The argument of a valid "Bash(...)" rule as sent, trimmed; none for any other rule, and
// none for one that OpenCode would match against other commands too.
std::optional<std::string> bash_rule_argument(std::string_view rule) {
  if (!check_allow_rule(rule) || !rule.starts_with("Bash(") || !rule.ends_with(")")) return std::nullopt;
  auto argument = trim_unicode(rule.substr(5, rule.size() - 6));
  if (argument.empty() || opencode_reads_as_pattern(argument)) return std::nullopt;
  return std::string(argument);
}

Result<void> check_model(const std::optional<std::string>& model) {
  if (present(model) && !safe_argument_value(*model))
    return std::unexpected(std::string(
        "that model name can't be passed to the agent: it must not begin with \"-\" or hold control characters"));
  return {};
}

std::optional<std::string> safe_resume_id(const AgentInput& input) {
  if (present(input.resume_id) && safe_argument_value(*input.resume_id)) return input.resume_id;
  return std::nullopt;
}

Result<AgentCommand> codex_command(const AgentInput& input) {
  if (auto ok = check_model(input.model); !ok) return std::unexpected(ok.error());
  auto resume = safe_resume_id(input);
  AgentCommand cmd;
  cmd.args = {"exec", "--json", "--skip-git-repo-check", "--sandbox", is_build(input) ? "workspace-write" : "read-only",
              "-c",   "approval_policy=\"never\""};
  if (is_build(input)) {
    cmd.args.push_back("-c");
    cmd.args.push_back("sandbox_workspace_write.network_access=true");
  }
  if (present(input.model)) {
    cmd.args.push_back("--model");
    cmd.args.push_back(*input.model);
  }
  if (resume) {
    cmd.args.push_back("resume");
    cmd.args.push_back(*resume);
  }
  cmd.args.push_back("-");

  std::string text = is_build(input) ? input.prompt
                                     : std::string(codex_plan_preamble) + "\n\n" + plan_mode_prompt(input);
  // The instructions go with the first turn only; a resumed thread has them already.
  if (auto system = system_prompt_text(input); system && !resume)
    text = "<instructions>\n" + *system + "\n</instructions>\n\n" + text;
  cmd.stdin_text = std::move(text);
  return cmd;
}

Result<AgentCommand> claude_command(const AgentInput& input) {
  if (auto ok = check_model(input.model); !ok) return std::unexpected(ok.error());
  auto resume = safe_resume_id(input);
  AgentCommand cmd;
  cmd.args = {"-p",
              "--output-format",
              "stream-json",
              "--verbose",
              "--include-partial-messages",
              "--setting-sources",
              "user",
              "--permission-mode",
              is_build(input) ? "acceptEdits" : "plan"};

  std::vector<std::string> tools = {"Read", "Glob", "Grep", "LS", "TodoWrite"};
  // While planning nothing the person allowed applies.
  if (is_build(input) && input.allow_all) tools.push_back("Bash");
  std::string joined;
  for (const auto& tool : tools) {
    if (!joined.empty()) joined += ',';
    joined += tool;
  }
  cmd.args.push_back("--allowedTools");
  cmd.args.push_back(std::move(joined));
  // The person's rules go in as settings: Claude Code splits its "--allowedTools" at a
  // blank after any ")", which breaks a rule such as Bash(python3 -c "print(1)" x).
  Json allowed = Json::array();
  if (is_build(input))
    for (const auto& rule : input.allow) {
      if (!check_allow_rule(rule)) continue;
      Json trimmed = std::string(trim_unicode(rule));
      if (std::find(allowed.begin(), allowed.end(), trimmed) == allowed.end()) allowed.push_back(std::move(trimmed));
    }
  if (!allowed.empty()) {
    Json settings = Json::object();
    settings["permissions"] = Json::object({{"allow", std::move(allowed)}});
    cmd.args.push_back("--settings");
    cmd.args.push_back(json_compact(settings));
  }
  // Claude Code's plan mode lets a classifier of its own run commands; while
  // planning, the tools that change files are not there at all.
  if (!is_build(input)) {
    cmd.args.push_back("--disallowedTools");
    cmd.args.push_back(std::string(claude_plan_disallowed_tools));
  }

  // Claude Code keeps the system prompt of a conversation's first turn, so the
  // plan rule goes with each plan turn's prompt instead.
  if (auto system = system_prompt_text(input)) {
    cmd.args.push_back("--append-system-prompt");
    cmd.args.push_back(std::move(*system));
  }
  if (!input.use_mcp) cmd.args.push_back("--strict-mcp-config");
  if (present(input.model)) {
    cmd.args.push_back("--model");
    cmd.args.push_back(*input.model);
  }
  if (resume) {
    cmd.args.push_back("--resume");
    cmd.args.push_back(*resume);
  }
  cmd.stdin_text = plan_mode_prompt(input);
  return cmd;
}

std::optional<std::string> opencode_model_choice(const AgentInput& input) {
  if (input.hosted_base_url) return "vorn/default";
  if (input.ollama) return "ollama/" + input.ollama->model;
  if (present(input.model)) return input.model;
  return std::nullopt;
}

Result<AgentCommand> opencode_command(const AgentInput& input) {
  auto model = opencode_model_choice(input);
  if (auto ok = check_model(model); !ok) return std::unexpected(ok.error());
  auto resume = safe_resume_id(input);
  AgentCommand cmd;
  // Today's `opencode run` has no "--standalone": it would print its usage and
  // exit 1. It shows reasoning only with "--thinking".
  cmd.args = {"run", "--format", "json", "--thinking", "--agent", is_build(input) ? "build" : "plan"};
  if (resume) {
    cmd.args.push_back("--session");
    cmd.args.push_back(*resume);
  }
  if (model) {
    cmd.args.push_back("--model");
    cmd.args.push_back(*model);
  }
  // A prompt given as an argument reaches the model wrapped in quotes; one on
  // standard input arrives as written.
  cmd.stdin_text = plan_mode_prompt(input);
  cmd.env = {{"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
             {"OPENCODE_CONFIG_CONTENT", json_compact(opencode_config(input))},
             {"OPENCODE_DISABLE_AUTOUPDATE", "1"}};
  return cmd;
}

}  // namespace

bool safe_argument_value(std::string_view value) {
  return !value.starts_with('-') && !has_control_char(value);
}

Result<void> check_agent_model(const AgentInput& input, AgentKind kind) {
  return check_model(kind == AgentKind::opencode ? opencode_model_choice(input) : input.model);
}

Result<AgentCommand> agent_command(const AgentInput& input, AgentKind kind) {
  switch (kind) {
    case AgentKind::codex: return codex_command(input);
    case AgentKind::claude: return claude_command(input);
    case AgentKind::opencode: return opencode_command(input);
  }
  return claude_command(input);
}

bool check_allow_rule(std::string_view raw) {
  auto rule = trim_unicode(raw);
  if (rule.empty() || rule.size() > 200) return false;
  if (rule.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  auto open = rule.find('(');
  auto name = rule.substr(0, open);
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  if (open == std::string_view::npos) return true;
  if (!rule.ends_with(')')) return false;
  if (name != "Bash") return true;
  auto close = rule.rfind(')');
  auto argument = close > open ? trim_unicode(rule.substr(open + 1, close - open - 1)) : std::string_view{};
  if (argument.empty() || argument.find('*') != std::string_view::npos) return false;
  return std::count(argument.begin(), argument.end(), '(') == std::count(argument.begin(), argument.end(), ')');
}

std::string plan_mode_prompt(const AgentInput& input) {
  if (is_build(input)) return input.prompt;
  return input.prompt + "\n\n(" + std::string(plan_answer_rule) + ")";
}

std::optional<std::string> system_prompt_text(const AgentInput& input) {
  if (!input.system_prompt) return std::nullopt;
  auto trimmed = trim_unicode(*input.system_prompt);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> opencode_no_shell_notice(const AgentInput& input) {
  if (!is_build(input) || input.allow_all) return std::nullopt;
  for (const auto& rule : input.allow)
    if (bash_rule_argument(rule) || trim_unicode(rule) == "Bash") return std::nullopt;
  return std::string(
      "OpenCode can't run commands in this turn: without allow-all it has no shell at all. To let it run "
      "commands, allow all for this session, or allow the commands it needs, such as Bash(npm test).");
}

Json opencode_provider_entry(std::string_view name, std::string_view base_url, std::string_view model_id,
                             std::string_view model_name) {
  // Today's OpenCode reads "npm" and "options"; other keys make it drop the entry.
  Json entry = Json::object();
  entry["name"] = std::string(name);
  entry["npm"] = "@ai-sdk/openai-compatible";
  Json options = Json::object();
  options["apiKey"] = std::string(proxy_placeholder_key);
  options["baseURL"] = std::string(base_url);
  entry["options"] = std::move(options);
  Json limit = Json::object();
  limit["context"] = 200000;
  limit["output"] = 16000;
  Json model = Json::object();
  model["name"] = std::string(model_name);
  model["limit"] = std::move(limit);
  Json models = Json::object();
  models[std::string(model_id)] = std::move(model);
  entry["models"] = std::move(models);
  return entry;
}

Json opencode_config(const AgentInput& input) {
  // `opencode run` answers every "ask" with a refusal and then stops the whole
  // run, so what is not allowed is denied: the agent is told and goes on.
  // Its shell is not confined to reading, so a plan turn has none.
  const bool everything = is_build(input) && input.allow_all;
  const bool every_command =
      everything || (is_build(input) && std::any_of(input.allow.begin(), input.allow.end(),
                                                    [](const std::string& rule) { return trim_unicode(rule) == "Bash"; }));
  Json bash = Json::object();
  bash["*"] = every_command ? "allow" : "deny";
  if (is_build(input))
    for (const auto& rule : input.allow)
      if (auto argument = bash_rule_argument(rule); argument && !bash.contains(*argument)) bash[*argument] = "allow";
  const bool webfetch = everything || (is_build(input) && std::find(input.allow.begin(), input.allow.end(),
                                                                    "WebFetch") != input.allow.end());

  // Folders outside the working one that the person let it write to.
  Json outside = Json::object();
  outside["*"] = "deny";
  if (is_build(input))
    for (const auto& raw : input.allow) {
      auto rule = trim_unicode(raw);
      constexpr std::string_view name = "external_directory(";
      if (check_allow_rule(rule) && rule.starts_with(name) && rule.size() > name.size() + 1)
        outside[std::string(rule.substr(name.size(), rule.size() - name.size() - 1))] = "allow";
    }

  Json permission = Json::object();
  permission["bash"] = std::move(bash);
  permission["edit"] = is_build(input) ? "allow" : "deny";
  if (outside.size() > 1)
    permission["external_directory"] = std::move(outside);
  else
    permission["external_directory"] = "deny";
  permission["webfetch"] = webfetch ? "allow" : "deny";

  Json config = Json::object();
  config["$schema"] = std::string(opencode_schema);
  config["permission"] = std::move(permission);
  if (input.instructions_path && system_prompt_text(input))
    config["instructions"] = Json::array({*input.instructions_path});
  Json providers = Json::object();
  if (input.hosted_base_url) {
    providers["vorn"] = opencode_provider_entry("Vorn", *input.hosted_base_url, "default", "Vorn");
    config["provider"] = std::move(providers);
    config["model"] = "vorn/default";
  } else if (input.ollama) {
    providers["ollama"] =
        opencode_provider_entry("Ollama", input.ollama->base_url, input.ollama->model, input.ollama->model);
    config["provider"] = std::move(providers);
    config["model"] = "ollama/" + input.ollama->model;
  }
  return config;
}

}  // namespace vorn
