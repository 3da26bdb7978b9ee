#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/setup.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Setup, FoldersFollowTheXdgRules) {
  auto both = resolve_app_folders(env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}}));
  EXPECT_EQ(both->data, "/d/app.vorn.desktop");
  EXPECT_EQ(both->cache, "/c/app.vorn.desktop");
  auto home_only = resolve_app_folders(env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "relative"}}));
  EXPECT_EQ(home_only->data, "/h/.local/share/app.vorn.desktop");
  EXPECT_EQ(home_only->cache, "/h/.cache/app.vorn.desktop");
  auto data_only = resolve_app_folders(env_of({{"XDG_DATA_HOME", "/d"}}));
  EXPECT_EQ(data_only->cache, "/d/app.vorn.desktop/cache");
  EXPECT_FALSE(resolve_app_folders(env_of({})));
}

TEST(Setup, ClearsLeftOverCachesAndReadsSettings) {
  testing::TempDir scratch;
  const fs::path& root = scratch.path();
  AppFolders folders{root / "data", root / "cache"};
  fs::create_directories(folders.cache / "sessions" / "deep");
  fs::create_directories(folders.cache / "view");
  fs::create_directories(folders.cache / "keep");
  fs::create_directories(folders.data);
  std::ofstream(folders.data / "settings.json") << R"({"demo":true})";

  auto st = setup_core(folders, {}, fs::path("/home/x"));
  EXPECT_FALSE(fs::exists(folders.cache / "sessions"));
  EXPECT_FALSE(fs::exists(folders.cache / "view"));
  EXPECT_TRUE(fs::exists(folders.cache / "keep"));
  EXPECT_TRUE(st->settings.value.demo);
  EXPECT_EQ(st->settings_path, folders.data / "settings.json");
  EXPECT_EQ(st->sessions->home(), fs::path("/home/x"));
  EXPECT_TRUE(st->terminals && st->boxes && st->messages);

  // A first start: nothing exists, nothing is created, defaults are used.
  auto fresh = setup_core({root / "none", root / "none-cache"}, {}, std::nullopt);
  EXPECT_FALSE(fs::exists(root / "none"));
  EXPECT_EQ(fresh->settings.value, Settings{});
}

}  // namespace
}  // namespace vorn
