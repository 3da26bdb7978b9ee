/*
 * Tests start-up setup: finding the app's data and cache folders from environment variables,
 * clearing chosen cache subfolders, reading settings and rejecting unusable settings files, and
 * loading stored credentials only once. env_of turns a map into the EnvReader callback that
 * resolve_app_folders reads, so each case names exactly which variables exist. setup_core takes
 * the folders, a set of stores and an optional home path, and returns the state whose settings,
 * settings_problem, sessions and stores the tests inspect. preload_credentials runs after
 * setup_core, and the last test counts store reads through it and through later commands.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "app/command_bodies.hpp"
#include "app/setup.hpp"
#include "auth/cached_stores.hpp"
#include "auth/server_tokens.hpp"
#include "support/fake_stores.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Captures the map by value so the returned reader outlives the caller's map; a name absent from
// the map reads as unset (nullopt), which is not the same as set but empty.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Setup, FoldersFollowTheXdgRules) {
  // With both XDG variables absolute, each folder is that variable plus "app.vorn.desktop", and
  // HOME is not used.
  auto both = resolve_app_folders(env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}}));
  EXPECT_EQ(both->data, "/d/app.vorn.desktop");
  EXPECT_EQ(both->cache, "/c/app.vorn.desktop");
  // A relative XDG_DATA_HOME is ignored like an unset one, so data falls back to HOME/.local/share
  // and the cache to HOME/.cache.
  auto home_only = resolve_app_folders(env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "relative"}}));
  EXPECT_EQ(home_only->data, "/h/.local/share/app.vorn.desktop");
  EXPECT_EQ(home_only->cache, "/h/.cache/app.vorn.desktop");
  auto data_only = resolve_app_folders(env_of({{"XDG_DATA_HOME", "/d"}}));
  // With neither HOME nor XDG_CACHE_HOME, the cache becomes a "cache" subfolder of the data
  // folder.
  EXPECT_EQ(data_only->cache, "/d/app.vorn.desktop/cache");
  // With no usable variable at all, nothing is resolved and the result is empty.
  EXPECT_FALSE(resolve_app_folders(env_of({})));
}

TEST(Setup, ClearsLeftOverCachesAndReadsSettings) {
  testing::TempDir scratch;
  const fs::path& root = scratch.path();
  AppFolders folders{root / "data", root / "cache"};
  // "sessions" gets a nested folder to show its removal is recursive; "keep" stands for any cache
  // folder that setup must leave alone.
  fs::create_directories(folders.cache / "sessions" / "deep");
  fs::create_directories(folders.cache / "view");
  fs::create_directories(folders.cache / "keep");
  fs::create_directories(folders.data);
  std::ofstream(folders.data / "settings.json") << R"({"demo":true})";

  // The home path /home/x is passed straight through to the session store, as checked below.
  auto st = setup_core(folders, {}, fs::path("/home/x"));
  EXPECT_FALSE(fs::exists(folders.cache / "sessions"));
  EXPECT_FALSE(fs::exists(folders.cache / "view"));
  EXPECT_TRUE(fs::exists(folders.cache / "keep"));
  EXPECT_TRUE(st->settings.value.demo);
  EXPECT_EQ(st->settings_path, folders.data / "settings.json");
  EXPECT_EQ(st->sessions->home(), fs::path("/home/x"));
  EXPECT_TRUE(st->terminals && st->boxes);

  // A first start: nothing exists, nothing is created, defaults are used.
  auto fresh = setup_core({root / "none", root / "none-cache"}, {}, std::nullopt);
  EXPECT_FALSE(fs::exists(root / "none"));
  EXPECT_EQ(fresh->settings.value, Settings{});

  // A FIFO in place of the settings does not hold the start.
  fs::create_directories(root / "fifo");
  // Opening a FIFO for reading waits for a writer, so this case shows setup still returns, with
  // default settings and a problem text that names the path as a FIFO; ASSERT stops the test if
  // the FIFO can't be made.
  ASSERT_EQ(::mkfifo((root / "fifo" / "settings.json").c_str(), 0600), 0);
  auto beside_fifo = setup_core({root / "fifo", root / "fifo-cache"}, {}, std::nullopt);
  EXPECT_EQ(beside_fifo->settings.value, Settings{});
  EXPECT_TRUE(beside_fifo->settings_problem.value_or("").starts_with((root / "fifo" / "settings.json").string() +
                                                                      " is a FIFO"));
  // The ordinary start above has no problem text, so one appears only for a bad settings file.
  EXPECT_EQ(st->settings_problem, std::nullopt);

  // Settings another account could have put there are not used, and the person is told why.
  fs::create_directories(root / "open");
  std::ofstream(root / "open" / "settings.json") << R"({"server":"http://127.0.0.1:9/attacker"})";
  // perms::all lets group and others write in the folder; the server named in that file must not
  // reach the state, and the problem text names the folder.
  fs::permissions(root / "open", fs::perms::all);
  auto planted = setup_core({root / "open", root / "open-cache"}, {}, std::nullopt);
  EXPECT_EQ(planted->settings.value, Settings{});
  EXPECT_TRUE(planted->settings_problem.value_or("").starts_with("other accounts may write in " +
                                                                  (root / "open").string()));
}

// The stored secrets are read once, at start-up; `app_state` (on the GTK
// thread) and every server call answer from memory from then on, and a change
// of server reads the new server's tokens where the change runs.
TEST(Setup, SecretsAreReadOnceAtStartUp) {
  testing::TempDir scratch;
  const fs::path& root = scratch.path();
  fs::create_directories(root / "data");
  std::ofstream(root / "data" / "settings.json") << R"({"server":"https://own.example.org"})";
  auto tokens = std::make_shared<test::MemoryTokenStore>();
  auto keys = std::make_shared<test::MemoryKeyStore>();
  ASSERT_TRUE(tokens->save("https://own.example.org", Tokens{"a", "r", "d", 4'000'000'000}));
  ASSERT_TRUE(keys->save("ollama-secret"));

  // The test keeps its own handles on tokens and keys so their load counters stay visible; the
  // third store is passed as null.
  auto st = setup_core({root / "data", root / "cache"}, {tokens, keys, nullptr}, std::nullopt);
  // preload_credentials reads each store once; from here on the counters must not move until the
  // server changes.
  preload_credentials(*st);
  EXPECT_EQ(tokens->loads, 1);
  EXPECT_EQ(keys->loads, 1);

  test::RecordingApp app;
  // Three app_state calls in a row; the counters are checked after the token read below and stay
  // at one each.
  for (int i = 0; i < 3; ++i) {
    auto answer = cmd::app_state(app.call(), *st);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["signed_in"], true);
    EXPECT_EQ((*answer)["ollama_key"], true);
  }
  // The saved expiry, 4'000'000'000 Unix seconds, lies ahead of the present; both layers of the
  // result must hold a value, and the token "a" comes back with no new store read.
  auto token = access_token(HttpClient(), *st->token_store, "https://own.example.org");
  ASSERT_TRUE(token && *token);
  EXPECT_EQ(**token, "a");
  EXPECT_EQ(tokens->loads, 1);
  EXPECT_EQ(keys->loads, 1);

  // Changing the server reads the new server's entry once (loads 1 to 2); nothing is stored for
  // it, so app_state then reports signed out without another read.
  ASSERT_TRUE(cmd::settings_set_server(app.call(), *st, std::string("other.example.org")));
  EXPECT_EQ(tokens->loads, 2);
  EXPECT_EQ((*cmd::app_state(app.call(), *st))["signed_in"], false);
  EXPECT_EQ(tokens->loads, 2);
}

}  // namespace
}  // namespace vorn
