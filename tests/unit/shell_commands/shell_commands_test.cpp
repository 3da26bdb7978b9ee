/*
 * Tests the shell command bodies called directly, each with a call context from the recording app
 * and a fresh AppState. The fixture points settings at a per-test temporary folder. It also shares
 * in-memory token and key stores with the state, so tests can seed secrets and then read what
 * app_state reports. Saved settings are checked against the file on disk, opened pages and links
 * against the recording opener, and badges against the recording desktop. Every command is also
 * checked to refuse calls from another window before doing anything.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "app/command_bodies.hpp"
#include "support/fake_stores.hpp"
#include "support/recording_app.hpp"

namespace vorn {
namespace {

class ShellCommands : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("vorn-shell-" + std::to_string(::getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  AppState st;
  test::RecordingApp app;
  // Kept as fixture members as well as in st, so tests can save and clear entries without going
  // through the commands.
  std::shared_ptr<test::MemoryTokenStore> tokens = std::make_shared<test::MemoryTokenStore>();
  std::shared_ptr<test::MemoryKeyStore> keys = std::make_shared<test::MemoryKeyStore>();

  void SetUp() override {
    std::filesystem::remove_all(dir);
    // Placed under a "data" subfolder so a test can block saving by putting a file where that
    // folder should be.
    st.settings_path = dir / "data" / "settings.json";
    st.token_store = tokens;
    st.key_store = keys;
    st.boxes = std::make_shared<BoxState>();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Settings saved() const { return load_settings(st.settings_path); }
  Json saved_json() const {
    std::ifstream in(st.settings_path);
    std::stringstream text;
    text << in.rdbuf();
    return *parse_json(text.str());
  }
  std::size_t mac_browser_events() const {
    std::size_t n = 0;
    for (const auto& [name, payload] : app.events->snapshot()) {
      // Counts only events with this name and an empty object as payload.
      if (name == "mac-browser-changed" && payload == Json::object()) ++n;
    }
    return n;
  }
};

TEST_F(ShellCommands, EveryCommandRefusesOtherWindows) {
  // Every command gives the same refusal, and nothing reaches the disk, the opener or the badge.
  // This shows the window check comes before any work.
  auto other = app.call_from_other();
  std::vector<CommandResult> answers{
      cmd::app_state(other, st),
      cmd::settings_set_options(other, st, true, std::nullopt, std::nullopt),
      cmd::settings_set_server(other, st, "vorn.example.com"),
      cmd::set_demo(other, st, true),
      cmd::set_badge(other, 3),
      cmd::open_vorn_page(other, st, "/"),
      cmd::open_link(other, "https://example.com/"),
      cmd::feedback_snapshot(other)};
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "not allowed from this window");
  }
  EXPECT_FALSE(std::filesystem::exists(st.settings_path));
  EXPECT_TRUE(app.opener->opened.empty());
  EXPECT_TRUE(app.desktop->badges.empty());
}

TEST_F(ShellCommands, AppStateDescribesTheDefaults) {
  auto answer = cmd::app_state(app.call(), st);
  ASSERT_TRUE(answer);
  // With no server stored, both server fields show the default and custom_server is false.
  Json expected = {{"version", "0.2.34"},
                   {"platform", "linux"},
                   {"server", VORN_DEFAULT_SERVER},
                   {"default_server", VORN_DEFAULT_SERVER},
                   {"custom_server", false},
                   {"signed_in", false},
                   {"demo", false},
                   {"use_mcp", false},
                   {"default_agent", nullptr},
                   {"starter", true},
                   {"sandbox", false},
                   {"ollama_key", false},
                   {"ollama_model", "qwen3-coder:480b-cloud"},
                   {"updater", !std::string_view(VORN_UPDATE_PUBKEY).empty()},
                   {"schema_version", 1},
                   {"settings_problem", nullptr}};
  EXPECT_EQ(answer->dump(), expected.dump());  // key order matters
}

TEST_F(ShellCommands, AppStateReflectsSettingsAndStoredSecrets) {
  st.settings.value.server = "https://own.example.org";
  st.settings.value.default_agent = AgentKind::codex;
  st.settings.value.starter_off = true;
  // An empty model is reported as empty rather than replaced by a default.
  st.settings.value.ollama_model = "";
  ASSERT_TRUE(tokens->save("https://own.example.org", Tokens{"a", "r", "d", 1}));
  // signed_in looks only at tokens for the current server. Tokens for the default address don't
  // make it true. Clearing the own server's tokens and saving them again turns it false and then
  // true.
  ASSERT_TRUE(tokens->save(VORN_DEFAULT_SERVER, Tokens{"x", "y", "z", 1}));  // another server's tokens don't count
  tokens->clear("https://own.example.org");
  // ollama_key reports only that a key exists; the check on the dump shows the key text itself
  // never appears in the answer.
  ASSERT_TRUE(keys->save("ollama-secret"));
  auto answer = cmd::app_state(app.call(), st);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["server"], "https://own.example.org");
  EXPECT_EQ((*answer)["custom_server"], true);
  EXPECT_EQ((*answer)["signed_in"], false);
  EXPECT_EQ((*answer)["default_agent"], "codex");
  EXPECT_EQ((*answer)["starter"], false);
  EXPECT_EQ((*answer)["ollama_key"], true);
  EXPECT_EQ((*answer)["ollama_model"], "");
  EXPECT_EQ(answer->dump().find("ollama-secret"), std::string::npos);
  ASSERT_TRUE(tokens->save("https://own.example.org", Tokens{"a", "r", "d", 1}));
  EXPECT_EQ((*cmd::app_state(app.call(), st))["signed_in"], true);
  // The settings problem text is passed through as it was set.
  st.settings_problem = "settings.json belongs to another account; the default settings are used";
  EXPECT_EQ((*cmd::app_state(app.call(), st))["settings_problem"], *st.settings_problem);
}

TEST_F(ShellCommands, SetOptionsChangesOnlyWhatIsGivenAndSaves) {
  st.settings.value.use_mcp = true;
  st.settings.value.default_agent = AgentKind::claude;
  // The arguments are use_mcp, the default agent and the starter switch. nullopt leaves a field
  // alone. The starter switch is stored inverted, so false here sets starter_off.
  ASSERT_TRUE(cmd::settings_set_options(app.call(), st, std::nullopt, std::nullopt, false));
  EXPECT_TRUE(st.settings.value.starter_off);
  EXPECT_TRUE(st.settings.value.use_mcp);
  EXPECT_EQ(st.settings.value.default_agent, AgentKind::claude);
  EXPECT_EQ(saved(), st.settings.value);

  ASSERT_TRUE(cmd::settings_set_options(app.call(), st, false, AgentKind::opencode, true));
  EXPECT_EQ(saved().use_mcp, false);
  EXPECT_EQ(saved().default_agent, AgentKind::opencode);
  EXPECT_EQ(saved().starter_off, false);
}

TEST_F(ShellCommands, SaveFailuresAreAnsweredAndSkipTheDemoReset) {
  std::filesystem::create_directories(dir);
  // A file named "data" takes the place of the settings folder, so every save fails.
  std::ofstream(dir / "data") << "a file where the folder should be";
  auto options = cmd::settings_set_options(app.call(), st, true, std::nullopt, std::nullopt);
  ASSERT_FALSE(options);
  EXPECT_TRUE(st.settings.value.use_mcp);  // stays changed in memory
  // When its save fails, set_demo returns the error and skips the browser reset, so no event is
  // counted.
  auto demo = cmd::set_demo(app.call(), st, true);
  ASSERT_FALSE(demo);
  EXPECT_FALSE(demo.error().message().empty());
  EXPECT_EQ(mac_browser_events(), 0u);
}

TEST_F(ShellCommands, SetDemoSavesThenResetsTheBrowserState) {
  // One event follows a successful save of the demo switch.
  ASSERT_TRUE(cmd::set_demo(app.call(), st, true));
  EXPECT_TRUE(saved().demo);
  EXPECT_EQ(mac_browser_events(), 1u);
}

TEST_F(ShellCommands, BadgeIsCappedAndZeroRemovesIt) {
  // Counts of 1000 or more, up to the largest 32-bit value, are shown as 999. Zero is passed on as
  // 0.
  for (std::uint32_t count : {0u, 1u, 999u, 1000u, 5000u, 4294967295u}) ASSERT_TRUE(cmd::set_badge(app.call(), count));
  EXPECT_EQ(app.desktop->badges, (std::vector<std::uint32_t>{0, 1, 999, 999, 999, 999}));
}

TEST_F(ShellCommands, OpenVornPageOpensServerPagesOnly) {
  st.settings.value.server = "https://own.example.org";
  // Accepted paths start with one slash and are appended to the stored server, query included.
  for (std::string path : {"/", "/settings/security", "/a?b=c"}) {
    ASSERT_TRUE(cmd::open_vorn_page(app.call(), st, path)) << path;
    EXPECT_EQ(app.opener->opened.back(), "https://own.example.org" + path);
  }
  // Refused paths are: empty, no leading slash, a double slash that would read as another host,
  // ".." anywhere even inside a name, and control characters such as tab and DEL.
  for (std::string path : {"", "settings", "//evil.example", "/a/../b", "/a..b", "/a\tb", "/a\x7f", "/a\xc2\x85"}) {
    auto answer = cmd::open_vorn_page(app.call(), st, path);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().message(), "not a Vorn page");
  }
  // Only the three accepted paths reached the opener.
  EXPECT_EQ(app.opener->opened.size(), 3u);
}

TEST_F(ShellCommands, OpenLinkOpensWebAddressesInSerializedForm) {
  // Links open in serialized form. Scheme and host are lower-cased while the path keeps its case,
  // an empty path becomes "/", and a non-ASCII host becomes its xn-- form.
  ASSERT_TRUE(cmd::open_link(app.call(), "HTTPS://Example.COM/Path?q=1"));
  EXPECT_EQ(app.opener->opened.back(), "https://example.com/Path?q=1");
  ASSERT_TRUE(cmd::open_link(app.call(), "http://example.com"));
  EXPECT_EQ(app.opener->opened.back(), "http://example.com/");
  ASSERT_TRUE(cmd::open_link(app.call(), "https://b\xC3\xBC" "cher.example/"));
  EXPECT_EQ(app.opener->opened.back(), "https://xn--bcher-kva.example/");
  const std::string long_link = "https://example.com/" + std::string(4096 - 20 + 1, 'a');
  ASSERT_EQ(long_link.size(), 4097u);
  // Refused links are: any user name or password, schemes other than http and https, no host, no
  // scheme, a control byte, and the over-long link. None of them reach the opener.
  for (std::string link : std::vector<std::string>{"https://user@example.com/", "https://:pw@example.com/", "ftp://example.com/",
                           "file:///etc/passwd", "https:", "example.com", "javascript:alert(1)",
                           "https://example.com/\x01", long_link}) {
    auto answer = cmd::open_link(app.call(), link);
    ASSERT_FALSE(answer) << link;
    EXPECT_EQ(answer.error().message(), "Only web addresses open in the browser");
  }
  EXPECT_EQ(app.opener->opened.size(), 3u);
}

TEST_F(ShellCommands, OpenerFailureIsAnswered) {
  // The opener's failure text comes back as the command's error.
  app.opener->failure = "no program handles this address";
  auto answer = cmd::open_link(app.call(), "https://example.com/");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "no program handles this address");
}

TEST_F(ShellCommands, FeedbackSnapshotIsForTheMac) {
  // On this platform, which app_state reports as linux, the command refuses with a message
  // pointing to the Mac.
  auto answer = cmd::feedback_snapshot(app.call());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "a picture of the window can be taken on a Mac");
}

}  // namespace
}  // namespace vorn
