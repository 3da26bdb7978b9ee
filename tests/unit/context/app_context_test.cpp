/*
 * Builds the app context from the embedded asset table and checks its fixed parts: the package
 * identity, the single main window and its sizes, the deep-link scheme, the production and
 * development security policies, the policy served with a page, and the updater key. Each test
 * builds its own context, so a test that edits plugins does not affect the next one.
 */
#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/origins.hpp"

namespace vorn {
namespace {

// Decodes a new asset table and builds a new context on each call. The owning pointer is moved out
// of the result.
std::unique_ptr<AppContext> context() {
  auto built = build_app_context(EmbeddedAssetTable(packed_assets()));
  EXPECT_TRUE(built);
  return std::move(*built);
}

// Finds the value of the named directive in the key-value list. A missing one reads as <absent>,
// so the failure message shows it.
std::string directive(const PolicyDirectives& policy, std::string_view name) {
  for (const auto& [key, value] : policy)
    if (key == name) return value;
  return "<absent>";
}

TEST(AppContext, IdentityAndTheOneWindow) {
  auto ctx = context();
  EXPECT_EQ(ctx->package.product_name, "Vorn");
  EXPECT_EQ(ctx->package.version, (SemVer{0, 2, 34}));
  EXPECT_EQ(ctx->package.identifier, "app.vorn.desktop");
  ASSERT_EQ(ctx->windows.size(), 1u);
  const WindowConfig& main = ctx->main_window();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Vorn");
  EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1280, 820));
  EXPECT_EQ(std::make_pair(main.min_width, main.min_height), std::make_pair(960, 620));
  EXPECT_EQ(ctx->plugins["deep-link"], (Json{{"desktop", {{"schemes", {"vorn"}}}}}));
}

TEST(AppContext, PolicyNamesOnlyOurChannelAndTheLiveFrame) {
  auto ctx = context();
  const auto& production = ctx->security.production;
  EXPECT_EQ(production.size(), 11u);
  EXPECT_EQ(ctx->security.development.size(), 10u);
  EXPECT_EQ(directive(ctx->security.development, "form-action"), "<absent>");
  EXPECT_EQ(directive(production, "connect-src"), "vornipc:");
  EXPECT_EQ(directive(production, "frame-src"), kLivePageOrigin);
  EXPECT_EQ(directive(production, "script-src"), "'self'");
  EXPECT_EQ(directive(production, "form-action"), "'none'");

  // Served pages carry every script hash in script-src and nothing inline.
  const std::string policy = ctx->page_policy("/index.html");
  std::string script_src = "script-src 'self'";
  for (const auto& hash : ctx->assets.script_hashes()) script_src += " " + hash;
  EXPECT_NE(policy.find(script_src + ";"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_NE(policy.find("frame-src vornpage://localhost;"), std::string::npos);
}

// updater_pubkey has a value only for a string with a non-blank character. An empty string,
// whitespace, null or a number count as no key, and so does a missing updater entry.
TEST(AppContext, UpdaterKeyCountsOnlyWhenNotBlank) {
  auto ctx = context();
  for (auto [key, expected] : std::vector<std::pair<Json, bool>>{
           {"", false}, {"   \t ", false}, {Json(nullptr), false}, {42, false}, {"RWQkey", true}}) {
    ctx->plugins["updater"]["pubkey"] = key;
    EXPECT_EQ(ctx->updater_pubkey().has_value(), expected) << key;
  }
  ctx->plugins.erase("updater");
  EXPECT_FALSE(ctx->updater_pubkey());
}

// parse_semver accepts exactly three dot-separated decimal numbers. A missing or extra part, a
// letter, a leading zero, a sign or a trailing space makes it fail.
TEST(SemVer, ParsesOnlyThreeNumbers) {
  EXPECT_EQ(parse_semver("0.2.34"), (SemVer{0, 2, 34}));
  EXPECT_EQ(parse_semver("10.0.1"), (SemVer{10, 0, 1}));
  for (const char* bad : {"", "0.2", "0.2.34.1", "0.2.x", "01.2.3", "0.2.34 ", "-1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace vorn
