/*
 * Checks how an agent's command line, environment and stdin are built from an AgentInput for each
 * AgentKind and SessionMode, as expected outputs. cases() describes each scenario with its input,
 * arguments, environment and stdin, and one test compares agent_command against them. Further
 * tests cover refusing an unsafe model, dropping an unsafe resume id, allow-rule validity, fixed
 * prompt texts, system-prompt trimming, allow_rule_for, and the no-shell notice for opencode build
 * turns that agrees with opencode_config.
 */
#include <gtest/gtest.h>

#include "session/agent_command.hpp"
#include "session/agent_texts.hpp"
#include "session/allow_rules.hpp"

namespace vorn {
namespace {

using Args = std::vector<std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

// Copies of the fixed texts, so that expected stdin and arguments can be built by concatenation.
const std::string S(starter_system_prompt);
const std::string RULE(plan_answer_rule);
const std::string PROMPT = "Fix the header";
// The tools that change things, listed as --disallowedTools for AgentKind::claude in plan mode.
const std::string CHANGERS = "Bash,Edit,MultiEdit,Write,NotebookEdit";

// A starter input: fixed prompt, given mode, starter system prompt, with nothing allowed and no
// model or resume id.
AgentInput base(SessionMode mode) {
  AgentInput in;
  in.prompt = PROMPT;
  in.mode = mode;
  in.system_prompt = S;
  return in;
}

// stdin_text is nullopt for the claude and opencode cases, where the prompt travels as something
// other than stdin.
struct Case {
  const char* name;
  AgentKind kind;
  AgentInput input;
  Args args;
  Env env;
  std::optional<std::string> stdin_text;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  // Every codex command starts with these arguments, then the sandbox name, then approval_policy
  // set to never.
  const Args codex_head = {"exec", "--json", "--skip-git-repo-check", "--sandbox"};
  auto codex_args = [&](const char* sandbox, Args tail) {
    Args a = codex_head;
    a.push_back(sandbox);
    a.push_back("-c");
    a.push_back("approval_policy=\"never\"");
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // Every claude command starts with these arguments, then the permission mode ("acceptEdits" for
  // build, "plan" for plan).
  const Args claude_head = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                            "--setting-sources", "user", "--permission-mode"};
  auto claude_args = [&](const char* mode, Args tail) {
    Args a = claude_head;
    a.push_back(mode);
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };

  {
    auto in = base(SessionMode::build);
    in.allow = {"Bash(ls)"};
    // On a codex first turn, stdin gets the system prompt wrapped in instructions tags ahead of
    // the prompt. Build also turns on network access and ends with "-" for stdin. The allow rule
    // does not appear in the arguments.
    all.push_back({"codex build first turn", AgentKind::codex, in,
                   codex_args("workspace-write", {"-c", "sandbox_workspace_write.network_access=true", "-"}), {},
                   "<instructions>\n" + S + "\n</instructions>\n\n" + PROMPT});
  }
  {
    auto in = base(SessionMode::plan);
    in.model = "gpt-5-codex";
    in.resume_id = "0199a213-81c0-7800";
    in.allow_all = true;
    // Plan mode uses the read-only sandbox, and stdin starts with codex_plan_preamble instead of
    // instructions. The model and "resume <id>" come before "-", and the plan answer rule goes in
    // parentheses after the prompt.
    all.push_back({"codex plan resumed with model", AgentKind::codex, in,
                   codex_args("read-only", {"--model", "gpt-5-codex", "resume", "0199a213-81c0-7800", "-"}), {},
                   std::string(codex_plan_preamble) + "\n\n" + PROMPT + "\n\n(" + RULE + ")"});
  }
  {
    auto in = base(SessionMode::plan);
    in.system_prompt = "  \n ";
    in.model = "";
    in.resume_id = "";
    // A system prompt that is only whitespace, an empty model and an empty resume id all leave
    // their arguments out.
    all.push_back({"codex plan blank system prompt, empty model and resume", AgentKind::codex, in,
                   codex_args("read-only", {"-"}), {},
                   std::string(codex_plan_preamble) + "\n\n" + PROMPT + "\n\n(" + RULE + ")"});
  }
  {
    auto in = base(SessionMode::build);
    in.allow_all = true;
    in.allow = {"Bash(npm test)", "Read", "WebFetch", " Grep(x) ", "Bash(npm test)"};
    // In build mode allow_all adds Bash to the allowed tools. The rules are passed in --settings
    // trimmed (" Grep(x) " becomes "Grep(x)"), with the later duplicate dropped and the first
    // order kept. --strict-mcp-config is added because use_mcp is false.
    all.push_back({"claude build allow_all with rules, no mcp", AgentKind::claude, in,
                   claude_args("acceptEdits", {"--allowedTools", "Read,Glob,Grep,LS,TodoWrite,Bash", "--settings",
                                               R"j({"permissions":{"allow":["Bash(npm test)","Read","WebFetch","Grep(x)"]}})j",
                                               "--append-system-prompt", S, "--strict-mcp-config"}),
                   {}, PROMPT});
  }
  {
    auto in = base(SessionMode::plan);
    in.system_prompt.reset();
    in.allow_all = true;  // nothing the person allowed while planning
    in.allow = {"Bash(npm test)", "WebFetch"};
    in.use_mcp = true;
    in.model = "opus";
    in.resume_id = "5f0c9a2e-1111-4222-8333-944455556666";
    // Plan mode adds no Bash and passes no settings. The resume id goes with --resume, and with
    // use_mcp true --strict-mcp-config is absent.
    all.push_back({"claude plan resumed, starter off", AgentKind::claude, in,
                   claude_args("plan", {"--allowedTools", "Read,Glob,Grep,LS,TodoWrite", "--disallowedTools", CHANGERS,
                                        "--model", "opus", "--resume", "5f0c9a2e-1111-4222-8333-944455556666"}),
                   {}, PROMPT + "\n\n(" + RULE + ")"});
  }
  {
    auto in = base(SessionMode::plan);
    all.push_back({"claude plan with starter", AgentKind::claude, in,
                   claude_args("plan", {"--allowedTools", "Read,Glob,Grep,LS,TodoWrite", "--disallowedTools", CHANGERS,
                                        "--append-system-prompt", S, "--strict-mcp-config"}),
                   {}, PROMPT + "\n\n(" + RULE + ")"});
  }
  {
    auto in = base(SessionMode::build);
    in.system_prompt.reset();
    in.use_mcp = true;
    // Without allow_all, build gets only the base read tools; there is no system prompt and no
    // strict MCP flag.
    all.push_back({"claude build starter off with mcp", AgentKind::claude, in,
                   claude_args("acceptEdits", {"--allowedTools", "Read,Glob,Grep,LS,TodoWrite"}), {}, PROMPT});
  }
  {
    auto in = base(SessionMode::build);
    in.allow_all = true;
    in.allow = {"Bash(npm test)", "Bash( git status )", "Bash(npm test)", "Read", "Bash(a*)"};
    in.hosted_base_url = "http://127.0.0.1:4100/v1";
    in.ollama = OllamaProvider{"http://127.0.0.1:4200/v1", "qwen3"};  // the hosted model wins
    in.model = "gpt-x";
    in.resume_id = "ses_1";
    in.instructions_path = "/cache/instructions/0a1b.md";
    // Resuming uses --session. The model argument is "vorn/default" whatever in.model says. The
    // bash permissions hold "*" plus each command trimmed and de-duplicated, without "Bash(a*)".
    // The instructions path is listed because a system prompt is set, and the provider takes its
    // base URL from hosted_base_url.
    all.push_back(
        {"opencode build hosted, resumed, with instructions", AgentKind::opencode, in,
         {"run", "--format", "json", "--thinking", "--agent", "build", "--session", "ses_1", "--model", "vorn/default"},
         {{"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
          {"OPENCODE_CONFIG_CONTENT",
           R"({"$schema":"https://opencode.ai/config.json","permission":{"bash":{"*":"allow","npm test":"allow",)"
           R"("git status":"allow"},"edit":"allow","external_directory":"deny","webfetch":"allow"},)"
           R"("instructions":["/cache/instructions/0a1b.md"],"provider":{"vorn":{"name":"Vorn",)"
           R"("npm":"@ai-sdk/openai-compatible","options":{"apiKey":"tarn-plomb","baseURL":"http://127.0.0.1:4100/v1"},)"
           R"("models":{"default":{"name":"Vorn","limit":{"context":200000,"output":16000}}}}},"model":"vorn/default"})"},
          {"OPENCODE_DISABLE_AUTOUPDATE", "1"}},
         PROMPT});
  }
  {
    auto in = base(SessionMode::plan);
    in.system_prompt.reset();
    in.instructions_path = "/cache/instructions/0a1b.md";  // no system prompt: not listed
    in.allow_all = true;
    in.allow = {"WebFetch", "Bash(ls)"};
    in.ollama = OllamaProvider{"http://127.0.0.1:4200/v1", "qwen3-coder:480b-cloud"};
    // In plan mode every permission is deny despite allow_all and the rules. The provider block
    // and the model are built from the ollama base URL and model name.
    all.push_back(
        {"opencode plan ollama", AgentKind::opencode, in,
         {"run", "--format", "json", "--thinking", "--agent", "plan", "--model", "ollama/qwen3-coder:480b-cloud"},
         {{"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
          {"OPENCODE_CONFIG_CONTENT",
           R"({"$schema":"https://opencode.ai/config.json","permission":{"bash":{"*":"deny"},)"
           R"("edit":"deny","external_directory":"deny","webfetch":"deny"},"provider":{"ollama":{"name":"Ollama",)"
           R"("npm":"@ai-sdk/openai-compatible","options":{"apiKey":"tarn-plomb","baseURL":"http://127.0.0.1:4200/v1"},)"
           R"("models":{"qwen3-coder:480b-cloud":{"name":"qwen3-coder:480b-cloud","limit":{"context":200000,)"
           R"("output":16000}}}}},"model":"ollama/qwen3-coder:480b-cloud"})"},
          {"OPENCODE_DISABLE_AUTOUPDATE", "1"}},
         PROMPT + "\n\n(" + RULE + ")"});
  }
  {
    auto in = base(SessionMode::plan);
    in.allow_all = true;
    in.model = "anthropic/claude-sonnet";
    // A model given as provider/name passes through unchanged, with no provider block in the
    // config.
    all.push_back({"opencode plan own provider", AgentKind::opencode, in,
                   {"run", "--format", "json", "--thinking", "--agent", "plan", "--model", "anthropic/claude-sonnet"},
                   {{"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
                    {"OPENCODE_CONFIG_CONTENT",
                     R"({"$schema":"https://opencode.ai/config.json","permission":{"bash":{"*":"deny"},"edit":"deny",)"
                     R"("external_directory":"deny","webfetch":"deny"}})"},
                    {"OPENCODE_DISABLE_AUTOUPDATE", "1"}},
                   PROMPT + "\n\n(" + RULE + ")"});
  }
  {
    auto in = base(SessionMode::build);
    in.model = "";
    // An empty model leaves --model out. Build allows edit, but bash stays denied because nothing
    // is allowed.
    all.push_back({"opencode build without any model", AgentKind::opencode, in,
                   {"run", "--format", "json", "--thinking", "--agent", "build"},
                   {{"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
                    {"OPENCODE_CONFIG_CONTENT",
                     R"({"$schema":"https://opencode.ai/config.json","permission":{"bash":{"*":"deny"},"edit":"allow",)"
                     R"("external_directory":"deny","webfetch":"deny"}})"},
                    {"OPENCODE_DISABLE_AUTOUPDATE", "1"}},
                   PROMPT});
  }
  return all;
}

TEST(AgentCommand, ArgumentsEnvironmentAndStdinPerAgentAndMode) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto cmd = agent_command(c.input, c.kind);
    ASSERT_TRUE(cmd) << cmd.error();
    // The sizes are checked first, so the per-index loop cannot read past either vector.
    ASSERT_EQ(cmd->args.size(), c.args.size());
    for (std::size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(cmd->args[i], c.args[i]) << "argument " << i;
    EXPECT_EQ(cmd->env, c.env);
    EXPECT_EQ(cmd->stdin_text, c.stdin_text);
  }
}

// A model starting with a hyphen, or holding a control character (newline, escape or a C1 code
// point), is refused for every kind. The error mentions "model".
TEST(AgentCommand, OptionLikeOrControlModelIsRefusedForEveryAgent) {
  for (auto kind : {AgentKind::claude, AgentKind::codex, AgentKind::opencode}) {
    for (std::string model : {"-rf", "--dangerously-skip-permissions", "gpt\n5", "gpt\x1b[0m", "gpt\u0085x"}) {
      auto in = base(SessionMode::build);
      in.model = model;
      auto cmd = agent_command(in, kind);
      ASSERT_FALSE(cmd) << agent_kind_name(kind) << " took " << model;
      EXPECT_NE(cmd.error().find("model"), std::string::npos);
    }
  }
}

TEST(AgentCommand, UnsafeResumeIdIsDroppedAndTheTurnStartsAfresh) {
  // An unsafe resume id is not an error: the call succeeds, with no resume argument and without
  // the id anywhere in the arguments.
  for (std::string id : {"--yolo", "-x", "ab\rcd", "ab\tcd"}) {
    auto in = base(SessionMode::build);
    in.resume_id = id;
    for (auto kind : {AgentKind::claude, AgentKind::codex, AgentKind::opencode}) {
      auto cmd = agent_command(in, kind);
      ASSERT_TRUE(cmd);
      for (const auto& arg : cmd->args) {
        EXPECT_NE(arg, id);
        EXPECT_NE(arg, "--resume");
        EXPECT_NE(arg, "--session");
        EXPECT_NE(arg, "resume");
      }
    }
    // Codex sees a first turn, so the instructions go along.
    EXPECT_TRUE(agent_command(in, AgentKind::codex)->stdin_text->starts_with("<instructions>\n"));
  }
}

// Rules are trimmed at both ends, and a trimmed rule may have at most 200 characters: "Bash(" +
// 194 + ")" is 200 and passes, 195 gives 201 and fails. Inner CR, LF or NUL, unbalanced
// parentheses, empty parentheses, commas, spaces in a bare name and "Bash(rm *)" fail, while
// "Edit(*)" passes.
TEST(AllowRule, Validity) {
  struct Case {
    std::string rule;
    bool valid;
  } cases[] = {
      {"Bash", true},           {"Bash()", false},        {"Bash(   )", false},         {"Bash(rm *)", false},
      {"Bash(echo (a)", false}, {"Bash(ls", false},       {"(ls)", false},              {"We b", false},
      {"Read,Write", false},    {"", false},              {"   ", false},               {"Bash(a\nb)", false},
      {"Bash(a\rb)", false},    {std::string("Re\0ad", 5), false},                      {"Read(", false},
      {"Bash(npm test)", true}, {"Bash(echo (a))", true}, {"Read", true},               {"mcp__srv_1", true},
      {"  Read  ", true},       {"Bash(ls)\n", true},     {"WebFetch(domain:x.com)", true}, {"Edit(*)", true},
      {"Bash( git status )", true},
      {std::string(200, 'a'), true},                      {std::string(201, 'a'), false},
      {"Bash(" + std::string(194, 'x') + ")", true},      {"Bash(" + std::string(195, 'x') + ")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_allow_rule(c.rule), c.valid) << "rule: " << c.rule;
}

// Pins the length, newline count and answer marker of the fixed texts, so any edit to them shows
// up here.
TEST(AgentTexts, FixedTextsKeepTheirExactLength) {
  EXPECT_EQ(starter_system_prompt.size(), 1893u);
  EXPECT_EQ(plan_answer_rule.size(), 354u);
  EXPECT_TRUE(plan_answer_rule.find("[[answer]]") != std::string_view::npos);
  EXPECT_EQ(std::count(starter_system_prompt.begin(), starter_system_prompt.end(), '\n'), 14);
  EXPECT_FALSE(starter_system_prompt.ends_with('\n'));
}

TEST(AgentCommand, SystemPromptIsTrimmedOrAbsent) {
  AgentInput in;
  in.system_prompt = "\n  Be brief. \t";
  EXPECT_EQ(system_prompt_text(in), "Be brief.");
  // A string of only spaces, including a Unicode space outside ASCII, counts as blank and gives
  // nullopt.
  in.system_prompt = " \u3000 ";
  EXPECT_EQ(system_prompt_text(in), std::nullopt);
}

TEST(AgentCommand, ARefusedCallGetsTheRuleThatAllowsExactlyIt) {
  struct Case {
    AgentKind agent;
    std::string tool;
    std::optional<Json> input;
    std::optional<std::string> rule;
  };
  // For AgentKind::claude, a Bash rule is trimmed and drops a "> file" redirection, while opencode
  // keeps it; a comma inside the command is kept. Tools without a command give a bare name.
  // Multi-line commands, "&&", wildcards and names with spaces give no rule.
  const Case cases[] = {
      {AgentKind::claude, "Bash", Json{{"command", " npm test "}, {"description", "Run the tests"}}, "Bash(npm test)"},
      {AgentKind::opencode, "Bash", Json{{"command", "npm run build > out.txt"}}, "Bash(npm run build > out.txt)"},
      {AgentKind::claude, "Bash", Json{{"command", "npm run build > out.txt"}}, "Bash(npm run build)"},
      {AgentKind::claude, "Bash", Json{{"command", "echo a, b"}}, "Bash(echo a, b)"},
      {AgentKind::claude, "WebFetch", Json{{"url", "https://example.org"}}, "WebFetch"},
      {AgentKind::opencode, "WebFetch", std::nullopt, "WebFetch"},
      {AgentKind::claude, "mcp__files__read", std::nullopt, "mcp__files__read"},
      // OpenCode takes no rule for its other tools, and no rule allows a shell without its command.
      {AgentKind::opencode, "write", Json{{"filePath", "/tmp/outside.txt"}}, std::nullopt},
      {AgentKind::opencode, "Bash", std::nullopt, std::nullopt},
      {AgentKind::claude, "Bash", Json{{"command", "   "}}, std::nullopt},
      // What a rule cannot say is not made into one.
      {AgentKind::claude, "Bash", Json{{"command", "rm -rf *"}}, std::nullopt},
      {AgentKind::claude, "Bash", Json{{"command", "echo a\necho b"}}, std::nullopt},
      {AgentKind::opencode, "Bash", Json{{"command", "npm run build && ls"}}, std::nullopt},
      {AgentKind::claude, "bad tool", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + (c.input ? c.input->dump() : "-"));
    const auto rule = allow_rule_for(c.agent, c.tool, c.input);
    EXPECT_EQ(rule, c.rule);
    if (rule) {
      // Any rule that is produced must also pass check_allow_rule, so a suggested rule can always
      // be stored.
      EXPECT_TRUE(check_allow_rule(*rule));
    }
  }
}

TEST(AgentCommand, AnOpenCodeBuildTurnWithoutAShellIsToldSo) {
  struct Case {
    const char* name;
    SessionMode mode;
    bool allow_all;
    std::vector<std::string> allow;
    bool told;
  };
  // The notice appears only for a build turn where neither allow_all nor any rule allows a
  // command. "Bash(*)" and "Bash( )" allow none, while a bare " Bash " allows every command.
  const Case cases[] = {
      {"build, nothing allowed", SessionMode::build, false, {}, true},
      {"build, rules that allow no command", SessionMode::build, false, {"WebFetch", "Bash(*)", "Bash( )"}, true},
      {"build, allow-all", SessionMode::build, true, {}, false},
      {"build, one command allowed", SessionMode::build, false, {"Bash(npm test)"}, false},
      {"build, every command allowed for the session", SessionMode::build, false, {" Bash "}, false},
      {"plan turns never get a shell", SessionMode::plan, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentInput in = base(c.mode);
    in.allow_all = c.allow_all;
    in.allow = c.allow;
    const auto notice = opencode_no_shell_notice(in);
    ASSERT_EQ(notice.has_value(), c.told);
    // The shell is there exactly when the notice is not.
    const Json bash = opencode_config(in)["permission"]["bash"];
    // bash is exactly {"*":"deny"} whenever a notice is given or the mode is plan, and in no other
    // case.
    EXPECT_EQ(bash == Json({{"*", "deny"}}), c.told || c.mode == SessionMode::plan);
  }
}

}  // namespace
}  // namespace vorn
