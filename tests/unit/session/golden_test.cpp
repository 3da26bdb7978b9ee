// Recorded agent output in tests/fixtures/<agent>/<name>.jsonl must turn into
// exactly the events of <name>.events.jsonl, one compact event per line.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "session/agent_adapter.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The fixture root comes from the VORN_FIXTURES_DIR macro, which the build defines.
const fs::path fixtures = fs::path(VORN_FIXTURES_DIR);
const std::vector<std::string> roots = {"/home/dev/site"};

std::string read_file(const fs::path& path) {
  // Binary mode keeps "\r" bytes, so CRLF in a fixture reaches the adapter unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// getline splits only on '\n': a final newline adds no empty last line, and a "\r" stays at the
// end of its line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Golden {
  fs::path input;
  fs::path expected;
};

// Each input <name>.jsonl is paired with <name>.events.jsonl; the expected files also end in
// .jsonl, so they are skipped as inputs.
std::vector<Golden> goldens(std::string_view agent) {
  std::vector<Golden> found;
  for (const auto& entry : fs::directory_iterator(fixtures / agent)) {
    auto name = entry.path().filename().string();
    if (!name.ends_with(".jsonl") || name.ends_with(".events.jsonl")) continue;
    auto expected = entry.path();
    // Six characters are dropped to remove ".jsonl" before the new suffix is added.
    expected.replace_filename(name.substr(0, name.size() - 6) + ".events.jsonl");
    found.push_back({entry.path(), expected});
  }
  // Directory order is unspecified, so the pairs are sorted by input path to keep the order of
  // cases and failures stable.
  std::sort(found.begin(), found.end(), [](const Golden& a, const Golden& b) { return a.input < b.input; });
  return found;
}

// Translates every line of the input with one fresh adapter.
std::vector<SessionEvent> replay(AgentKind kind, const fs::path& input) {
  // A new adapter for each file keeps state (open tools, roots) from one recording out of another.
  auto adapter = make_agent_adapter(kind, roots);
  std::vector<SessionEvent> events;
  for (const auto& line : split_lines(read_file(input))) {
    for (auto& event : adapter->translate_line(line)) events.push_back(std::move(event));
  }
  return events;
}

class GoldenTest : public ::testing::TestWithParam<AgentKind> {};

TEST_P(GoldenTest, FixturesGiveExactlyTheExpectedEvents) {
  auto agent = agent_kind_name(GetParam());
  auto cases = goldens(agent);
  ASSERT_FALSE(cases.empty()) << "no fixtures for " << agent;
  for (const auto& golden : cases) {
    SCOPED_TRACE(golden.input.filename().string());
    // A missing expected file ends the whole test, not only this case.
    ASSERT_TRUE(fs::exists(golden.expected)) << golden.expected;
    std::vector<std::string> got;
    for (const auto& event : replay(GetParam(), golden.input)) {
      std::string line;
      write_session_event(event, line);
      got.push_back(line);
    }
    auto want = split_lines(read_file(golden.expected));
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
      EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>") << "event " << i + 1;
    }
  }
}

// The fixtures must exercise every event type and step kind the agent can produce.
TEST_P(GoldenTest, FixturesCoverEveryEventTypeAndStepKind) {
  // The sets gather over all fixtures of the agent, so one fixture may cover a type another lacks.
  std::set<std::string> types;
  std::set<std::string> kinds;
  for (const auto& golden : goldens(agent_kind_name(GetParam()))) {
    for (const auto& event : replay(GetParam(), golden.input)) {
      types.emplace(session_event_type(event));
      if (auto started = std::get_if<ev::StepStarted>(&event)) kinds.emplace(step_kind_name(started->kind));
    }
  }
  // These types are required of every agent; the switch adds each agent's own types and its step
  // kinds.
  std::set<std::string> want_types = {"session.started", "message", "reasoning", "plan.updated",
                                      "step.started", "step.completed", "usage", "turn.completed", "notice"};
  std::set<std::string> want_kinds;
  switch (GetParam()) {
    case AgentKind::claude:
      want_types.insert({"message.delta", "plan.proposed", "permission.denied"});
      want_kinds = {"command", "file_edit", "file_read", "search", "web", "mcp", "task", "other"};
      break;
    case AgentKind::codex:
      want_types.insert({"step.output", "error"});
      want_kinds = {"command", "file_edit", "web", "mcp", "task"};
      break;
    case AgentKind::opencode:
      want_types.insert({"permission.denied", "error"});
      want_kinds = {"command", "file_edit", "file_read", "search", "web", "mcp", "task", "other"};
      break;
  }
  for (const auto& type : want_types) EXPECT_TRUE(types.contains(type)) << "no " << type << " event";
  for (const auto& kind : want_kinds) EXPECT_TRUE(kinds.contains(kind)) << "no step of kind " << kind;
}

// Every value of every fixture record replaced, one at a time, by a value of
// each other JSON type: the translator takes its defaults and never throws.
void visit_mutations(Json& node, const std::function<void()>& check) {
  // One value of each JSON type: null, integer, float, string, empty array and empty object.
  static const Json replacements[] = {Json(nullptr), Json(-7), Json(2.5), Json("x"), Json::array(), Json::object()};
  auto mutate = [&](Json& slot) {
    Json saved = slot;
    for (const auto& other : replacements) {
      slot = other;
      check();
    }
    // The original is put back before recursing, so only one value differs at any time, and the
    // values nested inside it are then mutated in turn.
    slot = std::move(saved);
    visit_mutations(slot, check);
  };
  if (node.is_object())
    for (auto& [key, value] : node.items()) mutate(value);
  else if (node.is_array())
    for (auto& value : node) mutate(value);
}

TEST_P(GoldenTest, MistypedFieldsNeverMakeTheTranslatorFail) {
  for (const auto& golden : goldens(agent_kind_name(GetParam()))) {
    auto lines = split_lines(read_file(golden.input));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto record = parse_json(lines[i]);
      // Lines that do not parse as objects are skipped.
      if (!record || !record->is_object()) continue;
      Json mutated = *record;
      visit_mutations(mutated, [&] {
        // The earlier lines set up the state (open tools, started steps) the line relies on.
        auto adapter = make_agent_adapter(GetParam(), roots);
        // Each check replays all the earlier, unmutated lines into a new adapter, so the cost
        // grows with the line's position times the number of mutations.
        for (std::size_t k = 0; k < i; ++k) adapter->translate_line(lines[k]);
        EXPECT_NO_THROW(adapter->translate_line(mutated.dump())) << mutated.dump();
      });
    }
  }
}

// The name generator turns each agent kind into the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Agents, GoldenTest,
                         ::testing::Values(AgentKind::claude, AgentKind::codex, AgentKind::opencode),
                         [](const auto& info) { return std::string(agent_kind_name(info.param)); });

}  // namespace
}  // namespace vorn
