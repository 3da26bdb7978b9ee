// Agent detection with fake agents in a temporary search path.
#include <future>
#include <map>

#include "session/agent_search.hpp"
#include "session_fixture.hpp"
#include "support/eventually.hpp"

namespace vorn::testing {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class DetectTest : public SessionTest {
 protected:
  // Both folders sit under the base fixture's root; search_path() puts bin ahead of later, so a
  // program in bin is found before one of the same name in later.
  fs::path bin = root / "bin";
  fs::path later = root / "later";

  // The base set-up runs first, and then both search folders are created empty, so each test
  // starts with nothing installed in either one.
  void SetUp() override {
    SessionTest::SetUp();
    fs::create_directories(bin);
    fs::create_directories(later);
  }
  // Links the FAKE_AGENT program under the agent's name and writes its --version script, one
  // directive per line. An empty list gives an empty script, so the probe prints nothing and exits
  // 0.
  void fake(const fs::path& dir, const std::string& name, const std::vector<std::string>& version_lines) {
    fs::create_symlink(FAKE_AGENT, dir / name);
    std::string text;
    for (const auto& l : version_lines) text += l + "\n";
    write_text(dir / (name + ".version"), text);
  }
  // The empty entry between the two colons checks that a blank PATH entry is skipped rather than
  // read as the current folder.
  std::string search_path() const { return bin.string() + "::" + later.string(); }
};

// Per the expectation, PATH entries keep only their first occurrence and empty ones are dropped.
// The home folders follow in a fixed order, then the system folders. "/usr/bin" already came from
// PATH, so it is not repeated among them.
TEST(AgentSearchDirs, PathEntriesOnceThenHomeFoldersThenSystemFolders) {
  auto dirs = agent_search_dirs("/a:/b::/a:/usr/bin:", fs::path("/home/p"));
  EXPECT_EQ(dirs, (std::vector<std::string>{"/a", "/b", "/usr/bin", "/home/p/.local/bin", "/home/p/.opencode/bin",
                                            "/home/p/.claude/local", "/home/p/.npm-global/bin", "/home/p/.bun/bin",
                                            "/home/p/.volta/bin", "/home/p/.cargo/bin", "/home/p/bin",
                                            "/home/p/AppData/Roaming/npm", "/opt/homebrew/bin", "/usr/local/bin",
                                            "/bin"}));
  // With neither a PATH nor a home folder, only the four system folders are left.
  EXPECT_EQ(agent_search_dirs(std::nullopt, std::nullopt),
            (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}));
  // A PATH holding that byte gives no entries at all, so the list starts straight at the system
  // folders.
  EXPECT_EQ(agent_search_dirs(std::string("/x\xFF"), std::nullopt).front(), "/opt/homebrew/bin");
}

// A plain file without execute permission, and a directory, both carry the right name in bin. Each
// is passed over for the runnable link in later.
TEST_F(DetectTest, TheFirstExecutableAlongThePathWins) {
  write_text(bin / "codex", "not executable");
  fs::create_directories(bin / "claude");  // a folder, not a program
  fake(later, "codex", {});
  fake(later, "claude", {});
  EXPECT_EQ(find_agent_exe(AgentKind::codex, search_path()), later / "codex");
  EXPECT_EQ(find_agent_exe(AgentKind::claude, search_path()), later / "claude");
  // root is listed before later in the next search, so its link wins. Order along the path
  // decides, not which folder is used.
  fake(root, "codex", {});
  EXPECT_EQ(find_agent_exe(AgentKind::codex, root.string() + ":" + later.string()), root / "codex");
  // No opencode exists in either folder, so the answer is nullopt rather than a path.
  EXPECT_EQ(find_agent_exe(AgentKind::opencode, search_path()), std::nullopt);
}

// For claude the version is the first stdout line with its trailing carriage return removed; the
// second line and the stderr line are ignored. codex never ends. opencode prints a version but
// exits 1, and the test expects null for it, so a failing exit discards the output.
TEST_F(DetectTest, FindsAgentsReadsVersionsAndGivesUpOnAHangingProbe) {
  fake(bin, "claude", {"out 2.1.0 (Claude Code)\r", "out second line", "err noise"});
  fake(later, "codex", {"hang"});
  fake(later, "opencode", {"out 0.9.1", "exit 1"});
  const auto started = std::chrono::steady_clock::now();
  // Long enough for the answering probes on a busy machine; the hanging one is given up after it.
  const Json answer = detect_agents(search_path(), env_of({}), 3s);
  // The hanging probe has to be given up after its 3-second limit. The 60-second bound still fails
  // the test if detection waits on it for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // Builds one expected entry with its keys in the order the answer is compared against.
  auto entry = [](const char* agent, const fs::path& path, Json version, AgentKind kind) {
    Json j = Json::object();
    j["agent"] = agent;
    j["found"] = true;
    j["path"] = path.string();
    j["version"] = std::move(version);
    j["install_hint"] = agent_install_hint(kind);
    return j;
  };
  Json expected = Json::array({entry("claude", bin / "claude", "2.1.0 (Claude Code)", AgentKind::claude),
                               entry("codex", later / "codex", nullptr, AgentKind::codex),
                               entry("opencode", later / "opencode", nullptr, AgentKind::opencode)});
  // Only the opencode entry carries own_provider. It is false here because env_of({}) offers no
  // key, no home and no config folder.
  expected[2]["own_provider"] = false;
  EXPECT_EQ(answer, expected);
  // The fake left its pid here when it started. The abandoned probe must have been killed, not
  // left running.
  const int hung = std::stoi(read_text(later / "codex.version-pid"));
  EXPECT_TRUE(process_gone(hung));
}

// Empty output with exit 0 gives an empty string, not nullopt. Output from the raw directive, and
// a path with no program, both give nullopt.
TEST_F(DetectTest, VersionProbeEdgeCases) {
  fake(bin, "claude", {});
  EXPECT_EQ(probe_agent_version(bin / "claude", search_path()), "");
  fake(bin, "codex", {"raw ff0a"});
  EXPECT_EQ(probe_agent_version(bin / "codex", search_path()), std::nullopt);
  EXPECT_EQ(probe_agent_version(bin / "missing", search_path()), std::nullopt);
}

// A slow cold start still gives its version: the probe waits more than 7 whole seconds.
TEST_F(DetectTest, AProbeThatAnswersAfterSevenAndAHalfSecondsGivesItsVersion) {
  // No timeout is passed, so the default limit must be longer than the 7.5-second sleep for the
  // version to arrive.
  fake(bin, "claude", {"sleep 7500", "out 2.2.0"});
  EXPECT_EQ(probe_agent_version(bin / "claude", search_path()), "2.2.0");
}

// A probe that exits at once but leaves a process holding its output open
// gives the version it printed, within its time, instead of waiting for ever.
TEST_F(DetectTest, AProcessLeftHoldingTheOutputDoesNotHoldTheProbe) {
  // The grandchild calls setsid and keeps copies of the probe's stdout and stderr open for ever,
  // while the fake itself exits 0.
  fake(bin, "claude", {"out 3.0.1", "grandchild", "exit 0"});
  // The probe runs on its own thread with a 2-second limit, so the test can detect a stuck probe
  // and still clean up.
  auto probe = std::async(std::launch::async, [&] { return probe_agent_version(bin / "claude", search_path(), 2s); });
  const bool finished = probe.wait_for(30s) == std::future_status::ready;
  const fs::path pid_file = bin / "claude.grandchild";
  // The grandchild writes its own pid file, possibly after the probe has returned, so the test
  // polls for it.
  eventually([&] { return !read_text(pid_file).empty(); });
  const std::string pid = read_text(pid_file);
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);  // also lets a stuck probe return, so the test can end
  // finished is checked only after the kill, so the grandchild is killed even when the probe
  // failed to return in time.
  EXPECT_TRUE(finished);
  EXPECT_EQ(probe.get(), "3.0.1");
}

// later holds no programs, so every agent is reported as missing.
TEST_F(DetectTest, NothingInstalled) {
  const Json answer = detect_agents(later.string(), env_of({}));
  ASSERT_EQ(answer.size(), 3u);
  for (const auto& entry : answer) {
    EXPECT_EQ(entry["found"], false);
    EXPECT_TRUE(entry["path"].is_null());
    EXPECT_TRUE(entry["version"].is_null());
    EXPECT_FALSE(entry["install_hint"].get<std::string>().empty());
    // own_provider appears on the opencode entry only, even when that agent was not found.
    EXPECT_EQ(entry.contains("own_provider"), entry["agent"] == "opencode");
  }
}

// Each case sets the environment and writes config files. A whitespace-only key does not count,
// while a non-empty key does. auth.json counts only with at least one entry, found through
// XDG_DATA_HOME or HOME/.local/share. A file that opens with a // comment does not count, even if
// it names a provider. A "providers" object in config.json counts, and an empty "provider" object
// does not.
TEST_F(DetectTest, OpenCodeProviderOfItsOwn) {
  const fs::path data = root / "data";
  const fs::path config = root / "config";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;  // relative to root
    bool expected;
  };
  const std::vector<Case> cases{
      {"nothing", {{"HOME", home.string()}}, {}, false},
      {"a blank key", {{"OPENAI_API_KEY", "  \t"}}, {}, false},
      {"a real key", {{"AWS_ACCESS_KEY_ID", "AKIA"}}, {}, true},
      {"empty auth.json", {{"XDG_DATA_HOME", data.string()}}, {{"data/opencode/auth.json", "{}"}}, false},
      {"auth.json with an entry", {{"XDG_DATA_HOME", data.string()}},
       {{"data/opencode/auth.json", R"({"anthropic":{}})"}}, true},
      {"auth.json under the home folder", {{"HOME", home.string()}},
       {{"home/.local/share/opencode/auth.json", R"({"x":1})"}}, true},
      {"commented jsonc does not count", {{"XDG_CONFIG_HOME", config.string()}},
       {{"config/opencode/opencode.jsonc", "// c\n{\"provider\":{\"a\":{}}}"}}, false},
      {"config.json providers", {{"XDG_CONFIG_HOME", config.string()}},
       {{"config/opencode/config.json", R"({"providers":{"ollama":{}}})"}}, true},
      {"empty provider", {{"XDG_CONFIG_HOME", config.string()}},
       {{"config/opencode/opencode.json", R"({"provider":{}})"}}, false},
  };
  // Files left by the previous case are removed first, home/.local included, so the cases stay
  // independent of each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::remove_all(config);
    fs::remove_all(home / ".local");
    for (const auto& [path, body] : c.files) write_text(root / path, body);
    EXPECT_EQ(opencode_has_provider(env_of(c.env)), c.expected);
  }
}

// The command returns the same three entries; the claude path comes from the fixture's
// agent_bin().
TEST_F(DetectTest, TheCommandAnswersTheThreeAgents) {
  auto answer = call("agents_detect", Json::object());
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->size(), 3u);
  EXPECT_EQ((*answer)[0]["path"], (agent_bin() / "claude").string());
  std::vector<std::string> keys;
  // Keys are read in iteration order, so the comparison also checks the order in which the fields
  // were added.
  for (auto it = (*answer)[2].begin(); it != (*answer)[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "found", "path", "version", "install_hint", "own_provider"}));
  // The same call made from the preview-1 window is refused.
  EXPECT_EQ(error_of_call("agents_detect", Json::object(), "preview-1"), "not allowed from this window");
}

}  // namespace
}  // namespace vorn::testing
