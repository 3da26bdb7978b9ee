// The allow rule offered for a refused command is one the agent honours.
// tests/fixtures/<agent>/allow-rules holds, for each row of table.json, what
// the real agent printed when the call (and a neighbour) was refused, and when
// it was started again with the rule given as this program gives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "session/adapters/json_read.hpp"
#include "session/agent_adapter.hpp"
#include "session/agent_command.hpp"
#include "session/command_rule.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
const fs::path recorded = fs::path(VORN_FIXTURES_DIR) / "claude" / "allow-rules";
const fs::path recorded_opencode = fs::path(VORN_FIXTURES_DIR) / "opencode" / "allow-rules";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<SessionEvent> replay(const fs::path& path, AgentKind agent = AgentKind::claude) {
  auto adapter = make_agent_adapter(agent, {"/home/dev/site"});
  std::vector<SessionEvent> events;
  std::stringstream in(read_file(path));
  for (std::string line; std::getline(in, line);)
    for (auto& event : adapter->translate_line(line)) events.push_back(std::move(event));
  return events;
}

// True when the call's input holds every field of `call` (e.g. {"command": ...}).
bool is_call(const std::optional<Json>& input, const Json& call) {
  if (!input || !input->is_object()) return false;
  for (const auto& [key, value] : call.items())
    if (!input->contains(key) || (*input)[key] != value) return false;
  return true;
}

const ev::PermissionDenied* denial_of(const std::vector<SessionEvent>& events, const Json& call) {
  for (const auto& event : events)
    if (const auto* denied = std::get_if<ev::PermissionDenied>(&event); denied && is_call(denied->input, call))
      return denied;
  return nullptr;
}

const ev::PermissionDenied* denial_of(const std::vector<SessionEvent>& events, const std::string& command) {
  return denial_of(events, Json{{"command", command}});
}

// The step of the call, by the id its start carried.
const ev::StepCompleted* step_of(const std::vector<SessionEvent>& events, const Json& call) {
  std::string id;
  for (const auto& event : events) {
    if (const auto* started = std::get_if<ev::StepStarted>(&event); started && is_call(started->input, call))
      id = started->step_id;
    if (const auto* done = std::get_if<ev::StepCompleted>(&event); done && !id.empty() && done->step_id == id)
      return done;
  }
  return nullptr;
}

std::optional<std::string> argument_after(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

std::optional<std::string> optional_text(const Json& row, const char* key) {
  const Json* value = agent_json::member(row, key);
  return value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

TEST(AllowRules, TheRuleOfferedForARefusedCommandLetsTheRealClaudeCodeRunIt) {
  const Json table = Json::parse(read_file(recorded / "table.json"));
  ASSERT_TRUE(table.is_array());
  ASSERT_FALSE(table.empty());
  for (const auto& row : table) {
    const std::string name = row.at("name").get<std::string>();
    const std::string command = row.at("command").get<std::string>();
    const auto neighbour = optional_text(row, "neighbour");
    SCOPED_TRACE(name + ": " + command);

    // Refused without a rule: the rule offered is the one recorded to work.
    const auto refused = replay(recorded / (name + ".refused.jsonl"));
    const auto* denied = denial_of(refused, command);
    ASSERT_NE(denied, nullptr);
    const auto rule = allow_rule_for(AgentKind::claude, denied->tool, denied->input);
    EXPECT_EQ(rule, optional_text(row, "rule"));
    EXPECT_EQ(rule ? std::nullopt : session_rule_for(AgentKind::claude, denied->tool), optional_text(row, "session_rule"));
    const auto offered = rule ? rule : session_rule_for(AgentKind::claude, denied->tool);
    ASSERT_TRUE(offered);
    ASSERT_TRUE(check_allow_rule(*offered));

    // The next turn starts Claude Code as the recorded run was started.
    AgentInput next;
    next.prompt = "again";
    next.allow = {*offered};
    const auto started = agent_command(next, AgentKind::claude);
    ASSERT_TRUE(started);
    EXPECT_EQ(argument_after(started->args, "--settings"), optional_text(row, "settings"));
    EXPECT_EQ(argument_after(started->args, "--allowedTools"), "Read,Glob,Grep,LS,TodoWrite");

    // With that rule the command ran; its neighbour was still refused.
    const auto allowed = replay(recorded / (name + ".allowed.jsonl"));
    EXPECT_EQ(denial_of(allowed, command), nullptr);
    const auto* step = step_of(allowed, Json{{"command", command}});
    ASSERT_NE(step, nullptr);
    EXPECT_NE(step->status, StepStatus::declined);
    if (neighbour) {
      EXPECT_NE(denial_of(refused, *neighbour), nullptr);
      EXPECT_NE(denial_of(allowed, *neighbour), nullptr);
    }
  }
}

std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.get<std::string>());
  return out;
}

TEST(AllowRules, TheRuleOfferedForARefusedCallLetsTheRealOpenCodeRunIt) {
  const Json table = Json::parse(read_file(recorded_opencode / "table.json"));
  ASSERT_TRUE(table.is_array());
  ASSERT_FALSE(table.empty());
  for (const auto& row : table) {
    const std::string name = row.at("name").get<std::string>();
    const Json& call = row.at("call");
    SCOPED_TRACE(name + ": " + call.dump());
    AgentInput turn;
    turn.prompt = "again";
    turn.allow = texts(row.at("allowed_before"));
    EXPECT_EQ(opencode_config(turn)["permission"], row.at("refused_permission"));

    // Refused: the rule offered, as the runner completes it, is the one recorded to work.
    const auto refused = replay(recorded_opencode / (name + ".refused.jsonl"), AgentKind::opencode);
    const auto* denied = denial_of(refused, call);
    ASSERT_NE(denied, nullptr);
    const auto rule = denied->rule ? denied->rule : allow_rule_for(AgentKind::opencode, denied->tool, denied->input);
    EXPECT_EQ(rule, optional_text(row, "rule"));
    const auto session = rule ? std::nullopt : session_rule_for(AgentKind::opencode, denied->tool);
    EXPECT_EQ(session, optional_text(row, "session_rule"));
    const auto offered = rule ? rule : session;
    ASSERT_TRUE(offered);
    ASSERT_TRUE(check_allow_rule(*offered));

    // The next turn gives OpenCode the permissions the recorded run had.
    turn.allow.push_back(*offered);
    EXPECT_EQ(opencode_config(turn)["permission"], row.at("permission"));

    // With them the call ran; its neighbour was still refused.
    const auto allowed = replay(recorded_opencode / (name + ".allowed.jsonl"), AgentKind::opencode);
    EXPECT_EQ(denial_of(allowed, call), nullptr);
    const auto* step = step_of(allowed, call);
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->status, StepStatus::ok);
    if (row.contains("neighbour")) {
      EXPECT_NE(denial_of(refused, row.at("neighbour")), nullptr);
      EXPECT_NE(denial_of(allowed, row.at("neighbour")), nullptr);
    }
  }
}

TEST(AllowRules, CommandRulesAsEachAgentMatchesThem) {
  struct Case {
    std::string command;
    std::optional<std::string> claude;
    std::optional<std::string> opencode;
  };
  const Case cases[] = {
      {"  npm test  ", "npm test", "npm test"},
      // Claude Code matches without redirections; OpenCode with them.
      {"node build.js >out.txt 2>&1", "node build.js", "node build.js >out.txt 2>&1"},
      {"node build.js>out.txt", "node build.js", "node build.js>out.txt"},
      {"node build.js &> out.txt", "node build.js", "node build.js &> out.txt"},
      {"node build.js >| out.txt", "node build.js", "node build.js >| out.txt"},
      {"node build.js 2>/dev/null", "node build.js", "node build.js 2>/dev/null"},
      {"node build.js > sub/out.txt", "node build.js", "node build.js > sub/out.txt"},
      {"node build.js >&2", "node build.js", "node build.js >&2"},
      // Operators and quotes inside a word belong to it.
      {"echo \"a | b > c\" 'd && e'", "echo \"a | b > c\" 'd && e'", "echo \"a | b > c\" 'd && e'"},
      {"echo a\\>b \"x\\\"y\"", "echo a\\>b \"x\\\"y\"", "echo a\\>b \"x\\\"y\""},
      {"node -e \"console.log($(cat v) + `date`)\"", "node -e \"console.log($(cat v) + `date`)\"",
       "node -e \"console.log($(cat v) + `date`)\""},
      // A read-only filter after a pipe needs no rule of Claude Code's; OpenCode checks each part.
      {"npm test | tail -n 5", "npm test", std::nullopt},
      {"npm test | grep -v skip | wc -l", "npm test", std::nullopt},
      // What no one rule can allow.
      {"npm test | tail -n 5 /etc/passwd", std::nullopt, std::nullopt},
      {"npm test | node report.js", std::nullopt, std::nullopt},
      {"npm ci && npm test", std::nullopt, std::nullopt},
      {"npm ci; npm test", std::nullopt, std::nullopt},
      {"npm ci || true", std::nullopt, std::nullopt},
      {"cd .. && npm test", std::nullopt, std::nullopt},
      {"tail -n 5 | npm test", std::nullopt, std::nullopt},
      {"node build.js > ../out.txt", std::nullopt, "node build.js > ../out.txt"},
      {"node build.js > /tmp/out.txt", std::nullopt, "node build.js > /tmp/out.txt"},
      {"node build.js > ~/out.txt", std::nullopt, "node build.js > ~/out.txt"},
      {"node build.js > $OUT", std::nullopt, "node build.js > $OUT"},
      {"node build.js > out.txt --watch", std::nullopt, std::nullopt},
      {"> out.txt node build.js", std::nullopt, std::nullopt},
      {"node build.js &", std::nullopt, std::nullopt},
      {"(cd web; npm test)", std::nullopt, std::nullopt},
      {"{ npm test; }", std::nullopt, std::nullopt},
      {"node - <<EOF", std::nullopt, std::nullopt},
      {"npm test # all of them", std::nullopt, std::nullopt},
      {"echo \"open", std::nullopt, std::nullopt},
      {"echo 'open", std::nullopt, std::nullopt},
      {"echo $(date", std::nullopt, std::nullopt},
      {"npm ci\nnpm test", std::nullopt, std::nullopt},
      {"node build.js >", std::nullopt, std::nullopt},
      {"npm test |", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(claude_command_rule(c.command), c.claude);
    EXPECT_EQ(opencode_command_rule(c.command), c.opencode);
  }
}

}  // namespace
}  // namespace vorn
