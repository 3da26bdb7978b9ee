#pragma once
// What every window test of the real front end shares: a fresh home with two
// working folders ("work", "spare"), fake Codex and Claude Code agents on the
// search path, a fake server on the loopback address, and reading the test
// page's reports. A scenario gives the agents their turns with agent_turn()
// and starts the program whose page folder it packed (see
// vorn_frontend_scenario in tests/e2e/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "settings/settings.hpp"
#include "support/fake_vorn_server.hpp"

namespace vorn::e2e {

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class FrontEndScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    work = home.root() / "work";
    write_file(work / "notes.txt", "first\n");
    write_file(work / "other.txt", "other\n");
    write_file(work / "latin1.txt", "caf\xe9\n");
    fs::create_directories(home.root() / "spare");

    bin = home.root() / "bin";
    fs::create_directories(bin);
    for (const char* agent : {"codex", "claude"}) install_agent(agent);
    path = bin.string() + ":/usr/bin:/bin";

    Settings settings;
    settings.server = server.base_url();
    // Not installed: new sessions start with the first installed agent instead.
    settings.default_agent = AgentKind::opencode;
    settings.folders = {{"6f1d8a52-8a1e-4c39-9d3f-0d5a3b1c2e01", folder(), "work"},
                        {"6f1d8a52-8a1e-4c39-9d3f-0d5a3b1c2e02", fs::canonical(home.root() / "spare").string(), "spare"}};
    adjust_settings(settings);
    ASSERT_TRUE(save_settings(home.root() / "data" / "app.vorn.desktop" / "settings.json", settings));
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

  // A scenario's changes to the settings the program starts with.
  virtual void adjust_settings(Settings&) {}

  // Puts a fake agent ("codex", "claude", "opencode") on the search path.
  void install_agent(const std::string& agent) {
    std::filesystem::create_symlink(FAKE_AGENT, bin / agent);
    write_file(bin / (agent + ".version"), "out " + agent + " 1.0.0\n");
  }
  // The agent's script for its `turn`-th run (from 1); WORK stands for the work folder.
  void agent_turn(const std::string& agent, int turn, const std::string& script) {
    write_file(bin / (agent + ".script." + std::to_string(turn)), replace_all(script, "WORK", folder()));
  }
  std::string folder() const { return std::filesystem::canonical(work).string(); }

  test::FakeVornServer server;
  TestHome home;
  std::filesystem::path work, bin;
  std::string path, old_path;
};

// The page's report named `name`; a report that says "failed" fails the test.
// The wait lasts while the page tells progress; its bound for a quiet page is
// longer than the page's own for each wait, so that a step that times out is
// told by the page, with what it waited for.
inline Json check(Program& program, const std::string& name, std::chrono::milliseconds quiet = 120s) {
  auto found = program.wait_report([&](const Json& r) { return r.value("check", "") == name; }, quiet);
  EXPECT_TRUE(found) << "no report " << name << ": " << program.stopped_at() << "\n" << program.output();
  Json r = found.value_or(Json::object());
  EXPECT_FALSE(r.contains("failed")) << name << ": " << r.value("failed", "");
  return r;
}

inline std::vector<std::string> texts(const Json& list) {
  return list.is_array() ? list.get<std::vector<std::string>>() : std::vector<std::string>{};
}

}  // namespace vorn::e2e
