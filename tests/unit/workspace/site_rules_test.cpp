/*
 * Tests the site-folder search, the publish skip rules and the link check against real temporary
 * folders. The fixture writes one-byte files under a temporary folder and turns each
 * find_site_folder result into a plain string: the found path relative to that folder, or "error:
 * " followed by the message. Each publish_skips case is checked twice, once as a path string and
 * once as the list of names a request path splits into, and both forms must give the same answer.
 */
#include "workspace/site_rules.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "workspace_fixture.hpp"

namespace vorn::testing {
namespace {

// Expected when the folder has a root index.html next to a package.json; kNoSite is expected when
// no candidate folder holds an index.
constexpr const char* kNotBuilt = "This project hasn't been built yet. Ask the agent to build it, then try again.";
constexpr const char* kNoSite =
    "No built site found: build it first (an index.html in dist/, build/, out/ or public/), or choose the folder to "
    "publish.";

class SiteFolderTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir outside;
  // Initialized from dir, which is declared first and so already exists; moving this member above
  // dir would read an unconstructed TempDir.
  fs::path work = dir.path();
  void file(const std::string& rel) { write_bytes(work / rel, "x"); }
  std::string found(std::optional<std::string> sub = std::nullopt) {
    auto r = find_site_folder(work, sub);
    if (!r) return "error: " + r.error();
    // lexically_relative gives "." when the found folder is work itself, which is how a root-level
    // site shows up in the expectations.
    return r->lexically_relative(work).string();
  }
};

// Traced: a root index alone gives "."; dist outranks build and the root; out outranks dist; a
// worker folder counts only once both its config and its bundle/index.js exist, and then it
// outranks all the others.
TEST_F(SiteFolderTest, SearchOrder) {
  file("index.html");
  EXPECT_EQ(found(), ".");
  file("dist/index.html");
  file("build/index.html");
  EXPECT_EQ(found(), "dist");
  file("out/index.html");
  EXPECT_EQ(found(), "out");
  file(".cloudflare/output/v1/workers/default/worker.config.json");
  EXPECT_EQ(found(), "out");  // half a worker build is not one
  file(".cloudflare/output/v1/workers/default/bundle/index.js");
  EXPECT_EQ(found(), ".cloudflare/output/v1/workers/default");
}

// dist exists but has no index, so the search falls through to build; out later has an index but
// is reached through a link, so build still wins.
TEST_F(SiteFolderTest, CandidatesWithoutAnIndexOrReachedThroughALinkArePassedOver) {
  fs::create_directories(work / "dist");
  file("build/index.html");
  EXPECT_EQ(found(), "build");
  file("real/index.html");
  fs::create_directory_symlink(work / "real", work / "out");  // a link even to a folder inside
  EXPECT_EQ(found(), "build");
}

TEST_F(SiteFolderTest, NothingBuilt) {
  EXPECT_EQ(found(), std::string("error: ") + kNoSite);
  file("index.html");
  file("package.json");
  EXPECT_EQ(found(), std::string("error: ") + kNotBuilt);
}

TEST_F(SiteFolderTest, NamedSubPaths) {
  file("dist/app.js");
  file("dist/page.html");
  file("index.html");
  fs::create_directory_symlink(work / "dist", work / "alias");
  fs::create_directory_symlink(outside.path(), work / "away");
  struct Case {
    std::optional<std::string> sub;
    std::string expected;
  };
  // Spaces are trimmed, and a blank or absent name means the root; both "../x" and a link leading
  // outside give the same error, while a link that stays inside gets its own message.
  const Case cases[] = {
      {" dist ", "dist"},
      {".", "."},
      {"   ", "."},
      {std::nullopt, "."},
      {"../x", "error: path must be inside the folder"},
      {"away", "error: path must be inside the folder"},
      {"nothing", "error: no such file"},
      {"alias", "error: that folder is a link to somewhere else: choose the real folder"},
      {"dist/page.html", "error: choose a folder to publish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub.value_or("<none>"));
    EXPECT_EQ(found(c.sub), c.expected);
  }
  // Runs last because it deletes the fixture's folder; a vanished root gives its own message
  // rather than "no such file".
  fs::remove_all(work);
  EXPECT_EQ(found(), "error: the folder is no longer there");
}

TEST(PublishSkips, HiddenDependenciesAndKeys) {
  struct Case {
    const char* path;
    bool skipped;
  };
  // These cases expect the ".well-known" exception to match only its lower-case spelling and
  // dependency folder names to be case-sensitive, while key extensions match in any case and only
  // the final extension counts, so "key.pem.txt" is kept.
  const Case cases[] = {
      {".env", true},          {".git/config", true},        {"src/.DS_Store", true},
      {"node_modules/x/index.js", true}, {"a/__pycache__/b.pyc", true}, {"certs/site.KEY", true},
      {"id.p8", true},          {"a.pem", true},             {"b.p12", true},
      {"c.pfx", true},          {"../up.html", true},         {"/abs.html", true},
      {".well-known/security.txt", false}, {".Well-Known", true}, {"Node_Modules/x.js", false},
      {"key.pem.txt", false},   {"", false},                  {"index.html", false},
      {"a//b.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(publish_skips(c.path), c.skipped);
    // As a request's path comes, split into its names.
    std::string_view rest = c.path;
    std::vector<std::string> names;
    // A leading slash becomes its own "/" name; the loop then adds an empty name for it, so
    // "/abs.html" becomes {"/", "", "abs.html"}.
    if (rest.starts_with('/')) names.emplace_back("/");
    while (!rest.empty()) {
      // Empty names are kept: "a//b.html" becomes {"a", "", "b.html"}, and "" gives no names at
      // all.
      const auto slash = rest.find('/');
      names.emplace_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    EXPECT_EQ(publish_skips(names), c.skipped);
  }
}

// Only the parts of the relative path are checked, so the link "l" counts inside "l/b" but not
// when it is the base; a missing part gives false, not an error.
TEST(PathHasLink, AnyLinkAlongThePathButNotTheBase) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "l");
  EXPECT_FALSE(path_has_link(dir.path(), "a/b"));
  EXPECT_TRUE(path_has_link(dir.path(), "l/b"));
  EXPECT_FALSE(path_has_link(dir.path(), "missing/b"));
  EXPECT_FALSE(path_has_link(dir.path() / "l", "b"));
}

}  // namespace
}  // namespace vorn::testing
