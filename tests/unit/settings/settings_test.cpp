#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

const char* kDefaultFile = R"({
  "server": null,
  "folders": [],
  "use_mcp": false,
  "default_agent": null,
  "starter_off": false,
  "ollama_model": null,
  "demo": false,
  "messages_assistant": null,
  "messages_cursor": null,
  "mac_browser_assistant": null,
  "mac_files_assistant": null,
  "mac_files_folders": []
})";

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(SettingsFile, DefaultsAreWrittenByteForByte) { EXPECT_EQ(settings_to_json(Settings{}), kDefaultFile); }

TEST(SettingsFile, ValuesAndEscapesAreWrittenAsTheFileFormSays) {
  Settings s;
  s.server = "https://vorn.example";
  s.folders = {{"id-1", "/home/a \"b\"\\c", "c\td\x01"}};
  s.default_agent = AgentKind::opencode;
  s.messages_cursor = -5;
  s.ollama_model = "gpt/ö";
  std::string text = settings_to_json(s);
  EXPECT_NE(text.find("  \"folders\": [\n    {\n      \"id\": \"id-1\",\n      \"path\": \"/home/a \\\"b\\\"\\\\c\",\n"
                      "      \"name\": \"c\\td\\u0001\"\n    }\n  ],"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"default_agent\": \"opencode\""), std::string::npos);
  EXPECT_NE(text.find("\"messages_cursor\": -5,"), std::string::npos);
  EXPECT_NE(text.find("\"ollama_model\": \"gpt/ö\""), std::string::npos);
  auto back = settings_from_json_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SettingsFile, ReaderEdgeCases) {
  Settings three;
  three.server = "https://a.b";
  three.folders = {{"i", "/p", "p"}};
  three.use_mcp = true;
  Settings cursor;
  cursor.messages_cursor = -5;
  Settings agent;
  agent.default_agent = AgentKind::codex;
  Settings unknown;
  unknown.demo = true;
  struct Case {
    const char* name;
    std::string text;
    Settings expected;
  };
  const Case cases[] = {
      {"capitalised agent", R"({"default_agent":"Codex","demo":true})", {}},
      {"null flag", R"({"demo":null,"use_mcp":true})", {}},
      {"duplicate key", R"({"demo":true,"demo":true})", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"demo\":true}", {}},
      {"comment", "{\"demo\":true /* x */}", {}},
      {"trailing comma", R"({"demo":true,})", {}},
      {"trailing bytes", R"({"demo":true} x)", {}},
      {"folder without name", R"({"folders":[{"id":"i","path":"/p"}],"demo":true})", {}},
      {"cursor above i64", R"({"messages_cursor":9223372036854775808})", {}},
      {"cursor with fraction", R"({"messages_cursor":1.0})", {}},
      {"unknown key skipped", R"({"demo":true,"later":{"x":[1]}})", unknown},
      {"cursor negative", R"({"messages_cursor":-5})", cursor},
      {"agent as one-key map", R"({"default_agent":{"codex":null}})", agent},
      {"array of three", R"(["https://a.b",[["i","/p","p"]],true])", three},
      {"folder with extra key", R"(["https://a.b",[{"name":"p","x":1,"path":"/p","id":"i"}],true])", three},
      {"white space around", " \n\t{\"demo\":true}\r\n", unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = settings_from_json_text(c.text);
    EXPECT_EQ(parsed.value_or(Settings{}), c.expected);
  }
  Settings twelve_as_array = settings_from_json_text(
                                 R"(["https://a.b",[],true,"claude",true,"m",true,"as",7,"mb","mf",[["i","/p","p"]]])")
                                 .value();
  EXPECT_EQ(twelve_as_array.default_agent, AgentKind::claude);
  EXPECT_EQ(twelve_as_array.messages_cursor, 7);
  EXPECT_EQ(twelve_as_array.mac_files_folders.size(), 1u);
}

TEST(SettingsFile, MissingFileGivesDefaultsAndFirstSaveCreatesTheFolder) {
  TempDir dir;
  auto path = dir.path() / "not" / "yet" / "settings.json";
  EXPECT_EQ(load_settings(path), Settings{});
  Settings s;
  s.demo = true;
  ASSERT_TRUE(save_settings(path, s));
  EXPECT_EQ(load_settings(path), s);
  EXPECT_FALSE(fs::exists(json_tmp_path(path)));
  EXPECT_EQ(json_tmp_path(path).filename(), "settings.json.tmp");
  EXPECT_EQ(json_tmp_path("/a/settings").filename(), "settings.json.tmp");
}

// The settings are the person's alone: the folders a save makes are 0700, the
// file 0600, and a link planted where the save writes its sibling is
// replaced, never written through.
TEST(SettingsFile, SavedSettingsArePrivateAndASiblingLinkIsNotFollowed) {
  TempDir dir;
  const auto path = dir.path() / "data" / "app" / "settings.json";
  const auto outside = dir.path() / "outside";
  write_bytes(outside, "someone else's");
  ASSERT_TRUE(fs::create_directories(path.parent_path()));
  fs::create_symlink(outside, json_tmp_path(path));
  ASSERT_TRUE(save_settings(path, Settings{}));
  EXPECT_EQ(read_bytes(outside), "someone else's");
  EXPECT_EQ(read_bytes(path), kDefaultFile);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);

  const auto fresh = dir.path() / "new" / "settings.json";
  ASSERT_TRUE(save_settings(fresh, Settings{}));
  EXPECT_EQ(fs::status(fresh.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SettingsFile, AnUnparsableFileSurvivesTheNextSaveUnderASiblingName) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  const std::string hand_edit = "{\"demo\": true, // my note\n}";
  write_bytes(path, hand_edit);
  EXPECT_EQ(load_settings(path), Settings{});
  ASSERT_TRUE(save_settings(path, Settings{}));
  EXPECT_EQ(read_bytes(dir.path() / "settings.json.bad"), hand_edit);
  EXPECT_EQ(read_bytes(path), kDefaultFile);
  // A valid file is simply replaced; the kept copy is not touched again.
  Settings s;
  s.use_mcp = true;
  ASSERT_TRUE(save_settings(path, s));
  EXPECT_EQ(read_bytes(dir.path() / "settings.json.bad"), hand_edit);
  EXPECT_EQ(load_settings(path), s);
}

// Only a regular file of at most the cap is read, never through a link and
// never waiting on a FIFO: anything else gives the defaults with a reason at
// start, and the next save keeps it aside as "<name>.bad" (a link as the
// link, its target untouched) without reading it.
TEST(SettingsFile, AnEntryThatIsNoSmallRegularFileIsNeitherReadNorWaitedOn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& path, const fs::path& scratch)> plant;
    std::string problem;
    fs::file_type kept_as;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& path, const fs::path&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "settings.json is a FIFO, not a regular file", fs::file_type::fifo},
      {"a link to /dev/zero", [](const fs::path& path, const fs::path&) { fs::create_symlink("/dev/zero", path); },
       "settings.json is a symbolic link, not a regular file", fs::file_type::symlink},
      {"a link to a settings file",
       [](const fs::path& path, const fs::path& scratch) {
         write_bytes(scratch / "elsewhere.json", R"({"demo":true})");
         fs::create_symlink(scratch / "elsewhere.json", path);
       },
       "settings.json is a symbolic link, not a regular file", fs::file_type::symlink},
      {"a file over the cap",
       [](const fs::path& path, const fs::path&) {
         write_bytes(path, R"({"demo":true})" + std::string(kSettingsFileCap, ' '));
       },
       "settings.json is larger than 1 MiB", fs::file_type::regular},
      {"a folder", [](const fs::path& path, const fs::path&) { fs::create_directory(path); },
       "settings.json is a folder, not a regular file", fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "settings.json";
    c.plant(path, dir.path());
    const LoadedSettings loaded = read_settings(path);
    EXPECT_EQ(loaded.settings, Settings{});
    EXPECT_EQ(loaded.problem, c.problem + "; the default settings are used, and the next change keeps it as "
                                          "settings.json.bad");
    Settings s;
    s.use_mcp = true;
    ASSERT_TRUE(save_settings(path, s));
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
    EXPECT_EQ(load_settings(path), s);
    EXPECT_EQ(fs::symlink_status(dir.path() / "settings.json.bad").type(), c.kept_as);
    if (fs::exists(dir.path() / "elsewhere.json")) {
      EXPECT_EQ(read_bytes(dir.path() / "elsewhere.json"), R"({"demo":true})");
    }
    EXPECT_EQ(read_settings(path).problem, std::nullopt);
  }
}

TEST(SettingsFile, AFailedSaveReportsTheFileSystemsText) {
  TempDir dir;
  auto blocker = dir.path() / "file";
  write_bytes(blocker, "x");
  auto result = save_settings(blocker / "settings.json", Settings{});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("os error"), std::string::npos) << result.error();
}

TEST(SettingsFile, TextThatIsNotUtf8FailsTheSaveWithoutTouchingTheFile) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  ASSERT_TRUE(save_settings(path, Settings{}));
  Settings bad;
  bad.folders = {{"i", "/p\xff", "p"}};
  EXPECT_FALSE(save_settings(path, bad));
  EXPECT_EQ(read_bytes(path), kDefaultFile);
}

}  // namespace
}  // namespace vorn
