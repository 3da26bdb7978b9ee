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
#include "session/allow_rules.hpp"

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

// The folders of the recorded runs, as the paths in them were rewritten.
const RuleScope recorded_scope{"/home/dev/site", fs::path("/home/dev")};

// What the runner puts in the refusal's row.
ev::PermissionDenied offered_for(AgentKind agent, ev::PermissionDenied denied) {
  offer_rules(agent, denied, recorded_scope);
  return denied;
}

bool ran(const std::vector<SessionEvent>& events, const Json& call) {
  const auto* step = step_of(events, call);
  return denial_of(events, call) == nullptr && step && step->status != StepStatus::declined;
}

// The calls of a row's field: one, a list, or none.
std::vector<Json> calls_of(const Json& row, const char* key, bool commands) {
  const Json* value = agent_json::member(row, key);
  if (!value || value->is_null()) return {};
  std::vector<Json> out;
  for (const auto& item : value->is_array() ? *value : Json::array({*value}))
    out.push_back(commands ? Json{{"command", item}} : item);
  return out;
}

// The rule offered before, recorded as the agent took it: it let a call run
// that the person never saw, or it allowed nothing.
void expect_what_the_earlier_rule_did(const fs::path& folder, const Json& row, AgentKind agent,
                                      const std::optional<std::string>& offered) {
  const Json* before = agent_json::member(row, "before");
  if (!before) return;
  SCOPED_TRACE("the rule offered before: " + before->at("rule").get<std::string>());
  EXPECT_NE(offered, optional_text(*before, "rule"));
  const auto events = replay(folder / (row.at("name").get<std::string>() + ".before.jsonl"), agent);
  const bool commands = agent == AgentKind::claude;
  for (const auto& call : calls_of(*before, "ran", commands)) EXPECT_TRUE(ran(events, call)) << call;
  for (const auto& call : calls_of(*before, "refused", commands)) EXPECT_NE(denial_of(events, call), nullptr) << call;
}

TEST(AllowRules, TheRuleOfferedForARefusedCommandLetsTheRealClaudeCodeRunExactlyIt) {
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
    const auto row_shown = offered_for(AgentKind::claude, *denied);
    EXPECT_EQ(row_shown.rule, optional_text(row, "rule"));
    EXPECT_EQ(row_shown.session_rule, optional_text(row, "session_rule"));
    const auto offered = row_shown.rule ? row_shown.rule : row_shown.session_rule;
    ASSERT_TRUE(offered);
    ASSERT_TRUE(check_allow_rule(*offered));
    expect_what_the_earlier_rule_did(recorded, row, AgentKind::claude, row_shown.rule);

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
    EXPECT_TRUE(ran(allowed, Json{{"command", command}}));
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

TEST(AllowRules, TheRuleOfferedForARefusedCallLetsTheRealOpenCodeRunExactlyIt) {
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
    const auto row_shown = offered_for(AgentKind::opencode, *denied);
    EXPECT_EQ(row_shown.rule, optional_text(row, "rule"));
    EXPECT_EQ(row_shown.session_rule, optional_text(row, "session_rule"));
    EXPECT_EQ(row_shown.rule_label, optional_text(row, "rule_label"));
    EXPECT_EQ(row_shown.note, optional_text(row, "note"));
    expect_what_the_earlier_rule_did(recorded_opencode, row, AgentKind::opencode, row_shown.rule);
    for (const auto& other : calls_of(row, "neighbour", false)) EXPECT_NE(denial_of(refused, other), nullptr) << other;
    const auto offered = row_shown.rule ? row_shown.rule : row_shown.session_rule;
    if (!offered) continue;  // the row says why
    ASSERT_TRUE(check_allow_rule(*offered));

    // The next turn gives OpenCode the permissions the recorded run had.
    turn.allow.push_back(*offered);
    EXPECT_EQ(opencode_config(turn)["permission"], row.at("permission"));

    // With them the call ran; beside a rule for it alone, its neighbours were still refused.
    const auto allowed = replay(recorded_opencode / (name + ".allowed.jsonl"), AgentKind::opencode);
    EXPECT_TRUE(ran(allowed, call));
    for (const auto& also : calls_of(row, "also_allowed", false)) EXPECT_TRUE(ran(allowed, also)) << also;
    if (row_shown.rule) {
      for (const auto& other : calls_of(row, "neighbour", false)) EXPECT_NE(denial_of(allowed, other), nullptr) << other;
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
      {"node build.js 2>/dev/null", "node build.js", std::nullopt},
      {"node build.js > sub/out.txt", "node build.js", std::nullopt},
      {"node build.js >&2", "node build.js", "node build.js >&2"},
      // Operators and quotes inside a word belong to it.
      {"echo \"a | b > c\" 'd && e'", "echo \"a | b > c\" 'd && e'", "echo \"a | b > c\" 'd && e'"},
      // OpenCode turns "\\" into "/" before it matches (so "/" matches "\\" too), and reads "*" and "?" as patterns.
      {"rm -rf build/ tmp", "rm -rf build/ tmp", std::nullopt},
      {"echo a\\>b \"x\\\"y\"", "echo a\\>b \"x\\\"y\"", std::nullopt},
      {"rm -rf build\\ tmp", "rm -rf build\\ tmp", std::nullopt},
      {"python3 -c \"print('a?')\"", "python3 -c \"print('a?')\"", std::nullopt},
      {"ls [ab].txt", std::nullopt, "ls [ab].txt"},
      // Claude Code refuses a glob and a command substitution whatever its rules say.
      {"rm -f ?.tmp", std::nullopt, std::nullopt},
      {"echo $(id -u) > s1.txt", std::nullopt, "echo $(id -u) > s1.txt"},
      {"echo `id -u` > s2.txt", std::nullopt, "echo `id -u` > s2.txt"},
      {"node -e \"console.log($(cat v))\"", std::nullopt, "node -e \"console.log($(cat v))\""},
      {"python3 -c 'print(\"$(x) `y`\")'", "python3 -c 'print(\"$(x) `y`\")'", "python3 -c 'print(\"$(x) `y`\")'"},
      // "$'...'" reads its backslash escapes: "\\'" does not end it.
      {"python3 -c $'print(\\'a\\')'", "python3 -c $'print(\\'a\\')'", std::nullopt},
      {"echo $'\\'\\'' ; python3 -c \"print('hello X')\" > ../outside-ansi.txt #'", std::nullopt, std::nullopt},
      {"echo $'a\\'b' > ../up.txt", std::nullopt, std::nullopt},
      {"echo $'open", std::nullopt, std::nullopt},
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
      {"node build.js > ../out.txt", std::nullopt, std::nullopt},
      {"node build.js > /tmp/out.txt", std::nullopt, std::nullopt},
      {"node build.js > ~/out.txt", std::nullopt, std::nullopt},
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

// OpenCode allows a write outside the folder by a pattern that opens the file's
// folder and everything below it: offered only where that folder is a plain
// one the person can read in the row, and nothing wider than it.
TEST(AllowRules, AWriteOutsideTheFolderIsOfferedItsFolderOnlyWhereThatOpensNothingWider) {
  const RuleScope scope{"/home/dev/site", fs::path("/home/dev")};
  struct Case {
    std::string path;
    std::optional<std::string> rule;
    std::string words;  // the row's label, or why no rule is offered
  };
  const Case cases[] = {
      {"/home/dev/out/notes.txt", "external_directory(/home/dev/out/*)", "Allow writing anywhere in /home/dev/out"},
      {"/tmp/vorn-outside/notes.txt", "external_directory(/tmp/vorn-outside/*)",
       "Allow writing anywhere in /tmp/vorn-outside"},
      {"/home/dev/site2/a b/x.txt", "external_directory(/home/dev/site2/a b/*)",
       "Allow writing anywhere in /home/dev/site2/a b"},
      // Pattern characters in the path, copied into the rule, would open more.
      {"/tmp/x/*/x.txt", std::nullopt, "No rule allows just this write: OpenCode reads *, ? and \\ in a path as patterns."},
      {"/tmp/x/?/x.txt", std::nullopt, "No rule allows just this write: OpenCode reads *, ? and \\ in a path as patterns."},
      {"/tmp/x\\y/x.txt", std::nullopt, "No rule allows just this write: OpenCode reads *, ? and \\ in a path as patterns."},
      // What the person could not read as the folder it opens.
      {"out/x.txt", std::nullopt, "No rule allows just this write: its path is not a plain full path."},
      {"~/out/x.txt", std::nullopt, "No rule allows just this write: its path is not a plain full path."},
      {"/home/dev/out/../.bashrc", std::nullopt, "No rule allows just this write: its path is not a plain full path."},
      {"/home/dev/./out/x.txt", std::nullopt, "No rule allows just this write: its path is not a plain full path."},
      {"/home/dev//out/x.txt", std::nullopt, "No rule allows just this write: its path is not a plain full path."},
      {"/home/dev/out/", std::nullopt, "No rule allows just this write: its path is not a plain full path."},
      {"", std::nullopt, "No rule allows just this write: its path is not a plain full path."},
      // Folders that hold too much.
      {"/x.txt", std::nullopt, "No rule allows just this write: it would allow writing anywhere on this computer."},
      {"/home/dev/.bashrc", std::nullopt, "No rule allows just this write: it would allow writing anywhere in your home folder."},
      {"/home/x.txt", std::nullopt, "No rule allows just this write: it would allow writing anywhere in your home folder."},
      {"/tmp/n.txt", std::nullopt, "No rule allows just this write: /tmp is shared by every program on this computer."},
      {"/var/tmp/n.txt", std::nullopt, "No rule allows just this write: /var/tmp is shared by every program on this computer."},
      {"/dev/shm/n.txt", std::nullopt, "No rule allows just this write: /dev/shm is shared by every program on this computer."},
      {"/var/n.txt", std::nullopt, "No rule allows just this write: /var holds /var/tmp, which every program on this computer shares."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto offer = opencode_outside_folder_offer(c.path, scope);
    EXPECT_EQ(offer.rule, c.rule);
    EXPECT_EQ(c.rule ? offer.label : offer.note, c.words);
    EXPECT_EQ(c.rule ? offer.note : offer.label, std::nullopt);
    if (offer.rule) {
      EXPECT_TRUE(check_allow_rule(*offer.rule));
    }
  }
  // A folder above the working one, where that is not in the home folder.
  const RuleScope elsewhere{"/srv/work/site", fs::path("/home/dev")};
  EXPECT_EQ(opencode_outside_folder_offer("/srv/work/x.txt", elsewhere).note,
            "No rule allows just this write: it would allow writing anywhere in /srv/work, this session's folder "
            "included.");
  EXPECT_EQ(opencode_outside_folder_offer("/srv/work/site2/x.txt", elsewhere).rule,
            "external_directory(/srv/work/site2/*)");
}

}  // namespace
}  // namespace vorn
