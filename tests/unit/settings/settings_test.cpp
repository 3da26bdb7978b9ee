/*
 * Checks the settings file: the exact text written for defaults and for values, the reader's rules
 * for its object and array forms, and how read, load and save behave around missing, unparsable,
 * oversized, special, linked or foreign-owned entries. A save is expected to keep any unusable
 * entry aside as a .bad sibling, write a 0600 file in a 0700 folder, and never write through a
 * link placed at its temporary path. read_settings gives the settings together with an optional
 * problem text, load_settings the settings alone, and several tests read back with both after a
 * save.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The exact text defaults serialise to, indent and key order included; later tests compare saved
// files against it byte for byte.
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

// The uid chown gives entries in the ownership tests, which run only as root.
constexpr uid_t kOtherUser = 65534;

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
  // Reading the written text back gives equal settings, so every escape round-trips.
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
  // All twelve positions in array form, in the same order as the default file, so cursor 7 comes
  // ninth and the last entry sets mac_files_folders.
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
  // A missing file, even under missing folders, loads as defaults, and the first save creates
  // those folders.
  EXPECT_EQ(load_settings(path), Settings{});
  Settings s;
  s.demo = true;
  ASSERT_TRUE(save_settings(path, s));
  EXPECT_EQ(load_settings(path), s);
  EXPECT_FALSE(fs::exists(json_tmp_path(path)));
  // Both settings.json and a bare settings name give settings.json.tmp as the temporary sibling.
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
  // A link at the temporary path points to a file outside; after the save that file keeps its text
  // and settings.json is a regular file, not the link.
  fs::create_symlink(outside, json_tmp_path(path));
  ASSERT_TRUE(save_settings(path, Settings{}));
  EXPECT_EQ(read_bytes(outside), "someone else's");
  EXPECT_EQ(read_bytes(path), kDefaultFile);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);

  const auto fresh = dir.path() / "new" / "settings.json";
  // A save into a folder that did not exist yet creates it as 0700 as well.
  ASSERT_TRUE(save_settings(fresh, Settings{}));
  EXPECT_EQ(fs::status(fresh.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SettingsFile, AnUnparsableFileSurvivesTheNextSaveUnderASiblingName) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  const std::string hand_edit = "{\"demo\": true, // my note\n}";
  write_bytes(path, hand_edit);
  // A line comment makes the file unparsable, so load gives defaults, and the next save moves the
  // edit to settings.json.bad before writing.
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

// Only a regular file of at most the cap is read, and never waiting on a
// FIFO: anything else gives the defaults with a reason at start, and the next
// save keeps it aside as "<name>.bad" (a link as the link, its target
// untouched) without reading it.
TEST(SettingsFile, AnEntryThatIsNoSmallRegularFileIsNeitherReadNorWaitedOn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& path, const fs::path& scratch)> plant;
    std::string problem;  // after the folder's path
    fs::file_type kept_as;
  };
  // The problem names the path where the trouble lies: for a link to a FIFO that is the link's
  // target, elsewhere/fifo, while a dangling link is reported at settings.json itself.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& path, const fs::path&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "settings.json is a FIFO, not a regular file", fs::file_type::fifo},
      {"a link to a FIFO",
       [](const fs::path& path, const fs::path& scratch) {
         fs::create_directory(scratch / "elsewhere");
         ASSERT_EQ(::mkfifo((scratch / "elsewhere" / "fifo").c_str(), 0600), 0);
         fs::create_symlink(scratch / "elsewhere" / "fifo", path);
       },
       "elsewhere/fifo is a FIFO, not a regular file", fs::file_type::symlink},
      {"a link that leads nowhere",
       [](const fs::path& path, const fs::path& scratch) { fs::create_symlink(scratch / "gone.json", path); },
       "settings.json is a link that leads nowhere", fs::file_type::symlink},
      {"a file over the cap",
       [](const fs::path& path, const fs::path&) {
         // A valid JSON body followed by kSettingsFileCap spaces is larger than the cap, so even a
         // parsable file is refused for its size.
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
    EXPECT_EQ(loaded.problem, (dir.path() / c.problem).string() +
                                  "; the default settings are used, and the next change keeps it aside as "
                                  "settings.json.bad (or .bad.1, .bad.2 and on when taken)");
    Settings s;
    s.use_mcp = true;
    ASSERT_TRUE(save_settings(path, s));
    // After the save settings.json is a regular file again, and reading it reports no problem.
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
    EXPECT_EQ(load_settings(path), s);
    EXPECT_EQ(fs::symlink_status(dir.path() / "settings.json.bad").type(), c.kept_as);
    EXPECT_EQ(read_settings(path).problem, std::nullopt);
  }
}

// settings.json decides where the person signs in, so one that another
// account could have put there or changed is never used: the defaults are,
// with the reason. A save then puts the person's own file in place, keeping
// the planted one aside, or fails where the folder is not theirs.
TEST(SettingsFile, SettingsAnotherAccountCouldPlantAreRefusedWithTheReason) {
  const std::string planted = R"({"server":"http://127.0.0.1:9/attacker","demo":true})";
  // chown to kOtherUser needs root, hence the needs_root flag on the cases that use it.
  const auto give_away = [](const fs::path& entry) { ASSERT_EQ(::chown(entry.c_str(), kOtherUser, kOtherUser), 0); };
  struct Case {
    const char* name;
    bool needs_root;  // to give an entry to another account
    std::function<void(const fs::path& folder)> plant;
    std::function<std::string(const fs::path& folder)> reason;
    bool saves;
  };
  const Case cases[] = {
      {"a folder open to all", false,
       [&](const fs::path& folder) {
         write_bytes(folder / "settings.json", planted);
         fs::permissions(folder, fs::perms::all);
       },
       [](const fs::path& folder) { return "other accounts may write in " + folder.string(); }, true},
      {"a file others may write", false,
       [&](const fs::path& folder) {
         write_bytes(folder / "settings.json", planted);
         fs::permissions(folder / "settings.json", fs::perms::others_write, fs::perm_options::add);
       },
       [](const fs::path& folder) { return "other accounts may write " + (folder / "settings.json").string(); }, true},
      {"a file of another account", true,
       [&](const fs::path& folder) {
         write_bytes(folder / "settings.json", planted);
         give_away(folder / "settings.json");
       },
       [](const fs::path& folder) { return (folder / "settings.json").string() + " belongs to another account"; },
       true},
      {"a folder of another account", true,
       [&](const fs::path& folder) {
         write_bytes(folder / "settings.json", planted);
         give_away(folder / "settings.json");
         give_away(folder);
       },
       [](const fs::path& folder) { return folder.string() + " belongs to another account"; }, false},
      {"a link to a file of another account", true,
       [&](const fs::path& folder) {
         write_bytes(folder / "theirs.json", planted);
         give_away(folder / "theirs.json");
         fs::create_symlink(folder / "theirs.json", folder / "settings.json");
       },
       [](const fs::path& folder) { return (folder / "theirs.json").string() + " belongs to another account"; },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give an entry away
    TempDir dir;
    const auto folder = dir.path() / "data";
    const auto path = folder / "settings.json";
    fs::create_directory(folder);
    c.plant(folder);
    const LoadedSettings loaded = read_settings(path);
    EXPECT_EQ(loaded.settings, Settings{});
    ASSERT_TRUE(loaded.problem);
    // Only the start of the problem is checked, the reason and then the fallback phrase, since the
    // rest names where the entry will be kept aside.
    EXPECT_TRUE(loaded.problem->starts_with(c.reason(folder) + "; the default settings are used")) << *loaded.problem;

    Settings mine;
    mine.use_mcp = true;
    auto saved = save_settings(path, mine);
    EXPECT_EQ(saved.has_value(), c.saves) << (saved ? "" : saved.error());
    if (!c.saves) continue;
    EXPECT_EQ(read_settings(path).problem, std::nullopt);
    EXPECT_EQ(load_settings(path), mine);
    EXPECT_FALSE(fs::is_symlink(path));
  }
}

// Dotfile managers keep settings.json as a link to a file of the person's:
// it is read through the link, and a save replaces that file, keeping the
// link; a bad hand edit in it is kept beside it.
TEST(SettingsFile, ALinkedSettingsFileIsReadAndSavedThrough) {
  TempDir dir;
  const auto path = dir.path() / "data" / "settings.json";
  const auto dotfile = dir.path() / "dotfiles" / "vorn.json";
  fs::create_directories(path.parent_path());
  fs::create_directories(dotfile.parent_path());
  write_bytes(dotfile, R"({"demo":true})");
  // The link is relative, so it resolves from data/; the save must write the dotfile and leave the
  // link with its relative target unchanged.
  fs::create_symlink("../dotfiles/vorn.json", path);

  const LoadedSettings loaded = read_settings(path);
  EXPECT_EQ(loaded.problem, std::nullopt);
  EXPECT_TRUE(loaded.settings.demo);

  Settings s = loaded.settings;
  s.use_mcp = true;
  ASSERT_TRUE(save_settings(path, s));
  EXPECT_EQ(fs::read_symlink(path), "../dotfiles/vorn.json");
  EXPECT_EQ(read_bytes(dotfile), settings_to_json(s));
  EXPECT_EQ(load_settings(path), s);
  EXPECT_FALSE(fs::exists(json_tmp_path(path)));

  const std::string hand_edit = "{\"demo\": false,}";
  write_bytes(dotfile, hand_edit);
  ASSERT_TRUE(save_settings(path, s));
  // A bad edit in the linked file is kept beside its target, as vorn.json.bad in dotfiles, and the
  // link itself stays.
  EXPECT_EQ(read_bytes(dir.path() / "dotfiles" / "vorn.json.bad"), hand_edit);
  EXPECT_EQ(fs::read_symlink(path), "../dotfiles/vorn.json");
  EXPECT_EQ(load_settings(path), s);
}

// Each bad hand edit is kept under a name of its own, and whatever stands in
// settings.json's place (a folder, with an earlier kept file beside it)
// never blocks a save.
TEST(SettingsFile, EveryBadEditIsKeptAndNothingInTheWayBlocksASave) {
  TempDir dir;
  const auto path = dir.path() / "settings.json";
  const std::string edits[] = {"{\"demo\": true, // first\n}", "{\"demo\": true, // second\n}"};
  // Two bad edits in turn: the first is kept as settings.json.bad, and the second finds that name
  // taken and becomes settings.json.bad.1.
  for (const auto& edit : edits) {
    write_bytes(path, edit);
    ASSERT_TRUE(save_settings(path, Settings{}));
  }
  EXPECT_EQ(read_bytes(dir.path() / "settings.json.bad"), edits[0]);
  EXPECT_EQ(read_bytes(dir.path() / "settings.json.bad.1"), edits[1]);

  fs::remove(path);
  // A folder at settings.json is moved aside as settings.json.bad.2, the next free name, and the
  // file is written in its place.
  fs::create_directory(path);
  Settings s;
  s.demo = true;
  ASSERT_TRUE(save_settings(path, s));
  EXPECT_EQ(load_settings(path), s);
  EXPECT_EQ(read_bytes(dir.path() / "settings.json.bad"), edits[0]);
  EXPECT_EQ(read_bytes(dir.path() / "settings.json.bad.1"), edits[1]);
  EXPECT_TRUE(fs::is_directory(dir.path() / "settings.json.bad.2"));

  // A folder, even one holding files, where the save writes first.
  fs::create_directories(json_tmp_path(path) / "kept");
  s.demo = false;
  ASSERT_TRUE(save_settings(path, s));
  EXPECT_EQ(load_settings(path), s);
  // The save succeeds, and the folder at the temporary path is still there afterwards with its
  // contents.
  EXPECT_TRUE(fs::is_directory(json_tmp_path(path) / "kept"));
}

TEST(SettingsFile, AFailedSaveReportsTheFileSystemsText) {
  TempDir dir;
  // A regular file stands where the parent folder should be, so the save fails and its error
  // carries the system's text with "os error".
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
  // A 0xff byte in the path is not valid UTF-8, so the save fails and the existing file still
  // holds the default text.
  bad.folders = {{"i", "/p\xff", "p"}};
  EXPECT_FALSE(save_settings(path, bad));
  EXPECT_EQ(read_bytes(path), kDefaultFile);
}

}  // namespace
}  // namespace vorn
