/*
 * Tests how a typed server address is reduced to a canonical origin, and what storing it does to
 * the running app. normalise_server_address is checked against a table that maps each input to an
 * address, to no address, or to one of three refusal texts. The SetServer fixture gives each test
 * its own settings folder and an AppState with an in-memory token store. It then seeds open
 * streams, a box session, a pending sign-in and a browser link. This lets a test see
 * settings_set_server close them, save settings and send one "mac-browser-changed" event, or
 * change nothing when it refuses.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "app/command_bodies.hpp"
#include "auth/server_address.hpp"
#include "support/fake_stores.hpp"
#include "support/recording_app.hpp"

namespace vorn {
namespace {

// kPrompt is for input with no usable host, kJust is for input with more than a host and port, and
// kHttps is for plain http to a host that is not local.
const std::string kPrompt = "Enter the address of your Vorn, like vorn.example.com";
const std::string kJust = "Enter just the address of your Vorn, like vorn.example.com";
const std::string kHttps = "Vorn needs a secure (https) address";

TEST(ServerAddress, NormalisesTypedAddresses) {
  struct Case {
    std::optional<std::string> typed;
    Result<std::optional<std::string>> expected;
  };
  const auto ok = [](std::string s) { return Result<std::optional<std::string>>(std::move(s)); };
  const auto none = Result<std::optional<std::string>>(std::nullopt);
  const auto err = [](std::string s) { return Result<std::optional<std::string>>(std::unexpected(std::move(s))); };
  // Scheme and host are lower-cased, whitespace and trailing slashes are dropped, the default port
  // (443 for https, 80 for http) is removed, and a missing scheme becomes https. Plain http passes
  // only for localhost, loopback addresses and names under .test, .local or .localhost.
  // "localhost.evil.com" is refused because its host only starts with localhost. A non-ASCII host
  // becomes its xn-- form, while the already-encoded xn-- host in this table gets kPrompt. Blank
  // or absent input means no address.
  const std::vector<Case> cases{
      {"vorn.example.com", ok("https://vorn.example.com")},
      {"  HTTPS://Vorn.Example.COM:443/ \n", ok("https://vorn.example.com")},
      {"vorn.example.com//", ok("https://vorn.example.com")},
      {"vorn.example.com:8443", ok("https://vorn.example.com:8443")},
      {"http://localhost", ok("http://localhost")},
      {"http://LOCALHOST:3000/", ok("http://localhost:3000")},
      {"http://127.0.0.1:8080", ok("http://127.0.0.1:8080")},
      {"http://[::1]:9000", ok("http://[::1]:9000")},
      {"http://vorn.test", ok("http://vorn.test")},
      {"http://box.local:80", ok("http://box.local")},
      {"http://app.localhost", ok("http://app.localhost")},
      {"http://vorn.example.com", err(kHttps)},
      {"http://192.168.1.10", err(kHttps)},
      {"http://localhost.evil.com", err(kHttps)},
      {"vorn.example.com/path", err(kJust)},
      {"vorn.example.com/?q=1", err(kJust)},
      {"vorn.example.com?q=1", err(kJust)},
      {"vorn.example.com#top", err(kJust)},
      {"user:pw@vorn.example.com", err(kJust)},
      {"///", err(kPrompt)},
      {"https://:443", err(kPrompt)},
      {"ftp://vorn.example.com", err(kJust)},  // read as host "ftp" with the rest as a path
      {"https://exa mple.com", err(kPrompt)},
      {"b\xC3\xBC" "cher.example", ok("https://xn--bcher-kva.example")},
      {"https://xn--pokxncvks.example", err(kPrompt)},
      {"   ", none},
      {"", none},
      {std::nullopt, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_server_address(c.typed), c.expected) << c.typed.value_or("<none>");
  }
}

class SetServer : public ::testing::Test {
 protected:
  // Named by process id and test name, so concurrent runs and separate tests never share a folder.
  // SetUp removes anything left from an earlier run.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("vorn-server-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  AppState st;
  test::RecordingApp app;

  void SetUp() override {
    std::filesystem::remove_all(dir);
    st.settings_path = dir / "settings.json";
    st.token_store = std::make_shared<test::MemoryTokenStore>();
    st.boxes = std::make_shared<BoxState>();
    // Both access switches start set, so a test can see whether a server change clears them.
    st.settings.value.mac_browser_assistant = "asst-1";
    st.settings.value.mac_files_assistant = "asst-2";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Registers running work that the command must close.
  std::vector<std::stop_token> open_work() {
    // Each registry gets one entry through replace. The stop tokens are kept so that expect_closed
    // can check that closing asked the work to stop, not just dropped it from the map.
    const auto agent = st.agent_streams.replace("a1", st.agent_streams.closings())->stop_token();
    const auto live = st.live_streams.replace("l1", st.live_streams.closings())->stop_token();
    const auto box = st.boxes->subscriptions.replace("p1", st.boxes->subscriptions.closings())->stop_token();
    st.boxes->sessions["p1"] = BoxSession{};
    st.pending_sso.value = PendingSignIn{};
    st.mac_browser_link.value = MacBrowserLink{"asst-1"};
    return {agent, live, box};
  }
  void expect_closed(const std::vector<std::stop_token>& work) {
    for (const auto& token : work) EXPECT_TRUE(token.stop_requested());
    EXPECT_EQ(st.agent_streams.size(), 0u);
    EXPECT_EQ(st.live_streams.size(), 0u);
    EXPECT_EQ(st.boxes->subscriptions.size(), 0u);
    EXPECT_TRUE(st.boxes->sessions.empty());
    EXPECT_FALSE(st.pending_sso.value);
    EXPECT_FALSE(st.mac_browser_link.value);
  }
  std::size_t mac_browser_events() const {
    std::size_t n = 0;
    // Counts events by name only; the payload is not checked here.
    for (const auto& [name, payload] : app.events->snapshot()) n += name == "mac-browser-changed";
    return n;
  }
};

TEST_F(SetServer, StoresTheNormalisedAddressAndClosesEverything) {
  auto work = open_work();
  auto answer = cmd::settings_set_server(app.call(), st, " Vorn.Example.com:443/ ");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "https://vorn.example.com");
  expect_closed(work);
  auto saved = load_settings(st.settings_path);
  EXPECT_EQ(saved.server, "https://vorn.example.com");
  EXPECT_FALSE(saved.mac_browser_assistant);  // a different server: the access switches go
  EXPECT_FALSE(saved.mac_files_assistant);
  EXPECT_EQ(mac_browser_events(), 1u);
}

// Entering the current address again still closes all work. Both access switches stay because the
// server did not change.
TEST_F(SetServer, SameAddressAgainClosesButKeepsAccessSwitches) {
  st.settings.value.server = "https://vorn.example.com";
  auto work = open_work();
  ASSERT_TRUE(cmd::settings_set_server(app.call(), st, "https://vorn.example.com"));
  expect_closed(work);
  EXPECT_EQ(st.settings.value.mac_browser_assistant, "asst-1");
  EXPECT_EQ(st.settings.value.mac_files_assistant, "asst-2");
}

// The default address is answered as itself but stored as absent, written out as an explicit null.
// Blank and absent input also answer with the default and clear the stored server.
TEST_F(SetServer, DefaultAddressAndBlankStoreNothing) {
  st.settings.value.server = "https://vorn.example.com";
  auto typed_default = cmd::settings_set_server(app.call(), st, VORN_DEFAULT_SERVER);
  ASSERT_TRUE(typed_default);
  EXPECT_EQ(*typed_default, VORN_DEFAULT_SERVER);
  EXPECT_FALSE(load_settings(st.settings_path).server);
  EXPECT_NE(settings_to_json(st.settings.value).find("\"server\": null"), std::string::npos);

  st.settings.value.server = "https://vorn.example.com";
  for (cmd::OptText blank : {cmd::OptText{"   "}, cmd::OptText{}}) {
    auto answer = cmd::settings_set_server(app.call(), st, blank);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, VORN_DEFAULT_SERVER);
    EXPECT_FALSE(st.settings.value.server);
  }
}

TEST_F(SetServer, RefusedAddressChangesNothing) {
  st.settings.value.server = "https://vorn.example.com";
  auto work = open_work();
  // Each input breaks a different rule: plain http, a path, and no host. None of them stops work,
  // changes the setting, creates the settings file or sends an event.
  for (std::string typed : {"http://vorn.other.com", "vorn.other.com/x", "///"}) {
    ASSERT_FALSE(cmd::settings_set_server(app.call(), st, typed)) << typed;
  }
  for (const auto& token : work) EXPECT_FALSE(token.stop_requested());
  EXPECT_EQ(st.agent_streams.size(), 1u);
  EXPECT_TRUE(st.mac_browser_link.value);
  EXPECT_EQ(st.settings.value.server, "https://vorn.example.com");
  EXPECT_FALSE(std::filesystem::exists(st.settings_path));
  EXPECT_EQ(mac_browser_events(), 0u);
}

TEST_F(SetServer, FailedSaveKeepsTheAddressInMemoryWithoutTheEvent) {
  std::filesystem::create_directories(dir);
  // A plain file named "blocker" sits where the settings folder must go, so the save fails. The
  // normalised address still stays in memory, but the event that follows a successful save is not
  // sent.
  st.settings_path = dir / "blocker" / "settings.json";
  std::ofstream(dir / "blocker") << "not a folder";
  auto answer = cmd::settings_set_server(app.call(), st, "vorn.example.com");
  ASSERT_FALSE(answer);
  EXPECT_EQ(st.settings.value.server, "https://vorn.example.com");
  EXPECT_EQ(mac_browser_events(), 0u);
}

}  // namespace
}  // namespace vorn
