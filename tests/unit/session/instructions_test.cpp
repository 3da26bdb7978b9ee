/*
 * Checks that an instructions file is written with a random name under <cache>/instructions and is
 * deleted when released or when the object that owns it is destroyed. Checks that an
 * "instructions" entry which is a link or a plain file is refused. Checks which of an agent's
 * settings files in a folder are named in the notice about them. Each test runs in its own
 * temporary folder from the Scratch fixture.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "session/folder_settings.hpp"
#include "session/instructions_file.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class Scratch : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  const fs::path dir = scratch.path();
  void touch(const fs::path& relative) {
    fs::create_directories((dir / relative).parent_path());
    // Parent folders are created first; the file gets "{}" so it exists and is not empty.
    std::ofstream(dir / relative) << "{}";
  }
};

using InstructionsFileTest = Scratch;

TEST_F(InstructionsFileTest, WritesANewRandomlyNamedFileAndDeletesItOnRelease) {
  auto first = write_instructions_file(dir / "cache", "Be brief.\n");
  auto second = write_instructions_file(dir / "cache", "Other");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  fs::path path = *first->path();
  EXPECT_EQ(path.parent_path(), dir / "cache" / "instructions");
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("[0-9a-f]{24}\\.md")));
  // Two writes into the same cache give two different files.
  EXPECT_NE(path, *second->path());
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "Be brief.\n");

  first->release();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(first->path().has_value());
  fs::path other = *second->path();
  { InstructionsFile moved = std::move(*second); }
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(InstructionsFileTest, RefusesAnInstructionsEntryThatIsNoFolder) {
  fs::create_directory(dir / "elsewhere");
  // A link to a real folder is refused even so, and nothing is written through it into the folder
  // it points at.
  fs::create_directory_symlink(dir / "elsewhere", dir / "instructions");
  auto linked = write_instructions_file(dir, "x");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), (dir / "instructions").string() + " isn't a folder");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  fs::create_directory(dir / "b");
  touch("b/instructions");
  auto file = write_instructions_file(dir / "b", "x");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), (dir / "b" / "instructions").string() + " isn't a folder");
}

using FolderSettingsTest = Scratch;

TEST_F(FolderSettingsTest, NoticeListsTheAgentsOwnSettingsInOrder) {
  EXPECT_EQ(folder_settings_notice(dir, AgentKind::claude), std::nullopt);
  touch(".claude/settings.local.json");
  // The local settings file is created first, yet the notice lists it second, so its order is not
  // the order of creation.
  touch(".claude/settings.json");
  touch("opencode.json");
  fs::create_directory(dir / ".opencode");
  fs::create_directory(dir / ".codex");
  EXPECT_EQ(folder_settings_notice(dir, AgentKind::codex), std::nullopt);  // an empty folder holds no settings
  touch(".codex/config.toml");
  EXPECT_EQ(folder_settings_notice(dir, AgentKind::claude),
            "This folder has its own Claude Code settings (.claude/settings.json, .claude/settings.local.json). "
            "Vorn Desktop doesn't apply them: the session keeps to the permissions set here.");
  EXPECT_EQ(folder_settings_notice(dir, AgentKind::opencode),
            "This folder has its own OpenCode settings (opencode.json, .opencode). "
            "Vorn Desktop doesn't apply them: the session keeps to the permissions set here.");
  EXPECT_EQ(folder_settings_notice(dir, AgentKind::codex),
            "This folder has its own Codex settings (.codex/config.toml). Codex may apply them; the sandbox Vorn Desktop starts "
            "it with (workspace-write, or read-only while planning) still holds.");
  fs::create_directory_symlink(dir / "missing", dir / "opencode.jsonc");  // a dangling link does not count
  // A link that points at nothing is not listed, and the list matches the names the notice shows.
  EXPECT_EQ(folder_agent_settings(dir, AgentKind::opencode), (std::vector<std::string>{"opencode.json", ".opencode"}));
}

}  // namespace
}  // namespace vorn
