/*
 * Checks how a site folder is collected and described for publishing. collect_site_files walks the
 * folder without following links, skips certain names, applies size, count and entry-file limits,
 * and returns files with relative path, location, size and sha256. build_manifest writes those
 * files with the publish arguments as compact JSON. valid_app_name and PublishArgs::from_json are
 * checked on their own. TempDir and write_bytes set up each folder, creating parent folders as
 * needed.
 */
#include "publish/site_manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/codec.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// A file of `size` zero bytes that takes no room on the disk.
void sparse_file(const fs::path& p, std::uintmax_t size) {
  write_bytes(p, "");
  // resize_file extends the empty file with zero bytes, which lets the size limits be reached
  // cheaply.
  fs::resize_file(p, size);
}

std::vector<std::string> paths_of(const SiteFiles& site) {
  std::vector<std::string> out;
  for (const auto& f : site.files) out.push_back(f.path);
  return out;
}

// Fixed folder id "f-1", with the app, visibility and optional assistant given by the test.
PublishArgs args_for(std::string app, Visibility visibility, std::optional<std::string> assistant = std::nullopt) {
  PublishArgs args;
  args.folder_id = "f-1";
  args.app = std::move(app);
  args.visibility = visibility;
  args.assistant = std::move(assistant);
  return args;
}

TEST(SiteManifest, WalksDepthFirstInBytewiseOrderAndDescribesEachFile) {
  TempDir dir;
  write_bytes(dir.path() / "index.html", "<p>hi</p>");
  write_bytes(dir.path() / "a" / "b.css", "p{}");
  write_bytes(dir.path() / "B.txt", "B");
  // The root is given as "a/..", and the result's root must compare equal to the plain folder
  // path.
  auto site = collect_site_files(dir.path() / "a" / "..");
  ASSERT_TRUE(site) << site.error();
  EXPECT_EQ(site->root, dir.path());
  // Bytewise order puts "B.txt" first, because uppercase letters sort before lowercase ones, and
  // sorts by full relative path with '/' separators.
  EXPECT_EQ(paths_of(*site), (std::vector<std::string>{"B.txt", "a/b.css", "index.html"}));
  EXPECT_EQ(site->skipped, 0u);
  EXPECT_EQ(site->files[1].location, dir.path() / "a" / "b.css");
  EXPECT_EQ(site->files[1].size, 3u);

  // An empty assistant string is left out of the manifest, just like an absent one. The ast_1 case
  // shows an assistant key added at the end.
  const std::string manifest = build_manifest(args_for("my-site", Visibility::invite, ""), site->files);
  EXPECT_EQ(manifest, R"({"app":"my-site","visibility":"invite","entry":"index.html","files":[)"
                      R"({"path":"B.txt","size":1,"sha256":")" + sha256_hex("B") + R"("},)"
                      R"({"path":"a/b.css","size":3,"sha256":")" + sha256_hex("p{}") + R"("},)"
                      R"({"path":"index.html","size":9,"sha256":")" + sha256_hex("<p>hi</p>") + R"("}],)"
                      R"("client":"vorn-desktop/0.2.34"})");
  const std::string with_assistant = build_manifest(args_for("x", Visibility::public_, "ast_1"), {});
  EXPECT_EQ(with_assistant,
            R"({"app":"x","visibility":"public","entry":"index.html","files":[],"client":"vorn-desktop/0.2.34","assistant":"ast_1"})");
}

// Skipped, counted six times: .env, the .git folder, the node_modules folder (counted once for two
// entries), sub/server.pem, sub/.env and the __pycache__ folder.
TEST(SiteManifest, LeavesOutSkippedNamesAtAnyDepthCountingAFolderOnce) {
  TempDir dir;
  write_bytes(dir.path() / "index.html", "x");
  write_bytes(dir.path() / ".env", "SECRET=1");
  write_bytes(dir.path() / ".git" / "config", "x");
  write_bytes(dir.path() / "node_modules" / "a" / "index.js", "x");
  write_bytes(dir.path() / "node_modules" / "b.js", "x");
  write_bytes(dir.path() / "sub" / "server.pem", "x");
  write_bytes(dir.path() / "sub" / ".env", "x");
  write_bytes(dir.path() / "sub" / "deep" / "__pycache__" / "m.pyc", "x");
  write_bytes(dir.path() / ".well-known" / "security.txt", "x");
  write_bytes(dir.path() / "key.pem.txt", "x");
  auto site = collect_site_files(dir.path());
  ASSERT_TRUE(site) << site.error();
  // ".well-known" and "key.pem.txt" are kept, so neither a leading dot nor a ".pem" inside a name
  // is enough for a skip.
  EXPECT_EQ(paths_of(*site), (std::vector<std::string>{".well-known/security.txt", "index.html", "key.pem.txt"}));
  EXPECT_EQ(site->skipped, 6u);
}

TEST(SiteManifest, CountsEveryLinkOnceAndNeverFollowsOne) {
  TempDir outside;
  write_bytes(outside.path() / "secret.txt", "outside");
  TempDir dir;
  write_bytes(dir.path() / "index.html", "x");
  write_bytes(dir.path() / "real" / "page.html", "x");
  // Three links, to a file, to a folder and to a file outside the site; each counts as one skip.
  // Files under the linked folder "mirror" are never listed.
  fs::create_symlink(dir.path() / "index.html", dir.path() / "alias.html");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "mirror");
  fs::create_symlink(outside.path() / "secret.txt", dir.path() / "real" / "leak.txt");
  auto site = collect_site_files(dir.path());
  ASSERT_TRUE(site) << site.error();
  EXPECT_EQ(paths_of(*site), (std::vector<std::string>{"index.html", "real/page.html"}));
  EXPECT_EQ(site->skipped, 3u);
}

// A file of exactly kMaxSiteFileBytes is accepted and hashed, while one byte more is refused with
// its relative path in the message.
TEST(SiteManifest, FileSizeLimitIsInclusiveAndNamesTheFile) {
  TempDir dir;
  write_bytes(dir.path() / "index.html", "x");
  sparse_file(dir.path() / "media" / "big.bin", kMaxSiteFileBytes);
  auto site = collect_site_files(dir.path());
  ASSERT_TRUE(site) << site.error();
  EXPECT_EQ(site->files[1].size, kMaxSiteFileBytes);
  EXPECT_EQ(site->files[1].sha256, sha256_hex(std::string(kMaxSiteFileBytes, '\0')));

  sparse_file(dir.path() / "media" / "big.bin", kMaxSiteFileBytes + 1);
  auto refused = collect_site_files(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "media/big.bin is larger than 25 MB");
}

TEST(SiteManifest, SiteSizeLimitIsInclusive) {
  TempDir dir;
  write_bytes(dir.path() / "index.html", "");
  // Eight files at the per-file limit plus an empty index.html add up to exactly the site limit;
  // with 25 MB per file that is 200 MB. One added byte is refused.
  for (int i = 0; i < 8; ++i) sparse_file(dir.path() / ("part" + std::to_string(i)), kMaxSiteFileBytes);
  auto site = collect_site_files(dir.path());
  ASSERT_TRUE(site) << site.error();
  EXPECT_EQ(site->files.size(), 9u);

  write_bytes(dir.path() / "z.txt", "1");
  auto refused = collect_site_files(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the site is larger than 200 MB");
}

TEST(SiteManifest, FileCountLimitAllowsTwoThousand) {
  TempDir dir;
  write_bytes(dir.path() / "index.html", "x");
  // index.html plus 1999 files make exactly 2000, which is allowed; the extra one makes 2001 and
  // is refused.
  for (int i = 1; i < 2000; ++i) write_bytes(dir.path() / "f" / std::to_string(i), "");
  auto site = collect_site_files(dir.path());
  ASSERT_TRUE(site) << site.error();
  EXPECT_EQ(site->files.size(), 2000u);

  write_bytes(dir.path() / "f" / "extra", "");
  auto refused = collect_site_files(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the site has more than 2000 files");
}

TEST(SiteManifest, EntryRule) {
  struct Case {
    std::vector<std::string> files;
    bool passes;
  };
  // A site passes with index.html at the top, or with both worker.config.json and bundle/index.js.
  // Neither alone, a nested index.html, a differently-cased name or an empty folder is enough.
  const std::vector<Case> cases = {
      {{"worker.config.json", "bundle/index.js"}, true},
      {{"worker.config.json"}, false},
      {{"bundle/index.js"}, false},
      {{"docs/index.html"}, false},
      {{"INDEX.html"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) write_bytes(dir.path() / f, "x");
    auto site = collect_site_files(dir.path());
    EXPECT_EQ(site.has_value(), c.passes) << ::testing::PrintToString(c.files);
    // The error text is checked only for rows that must fail and did fail.
    if (!c.passes && !site) {
      EXPECT_EQ(site.error(), "the folder has no index.html");
    }
  }
}

// A folder that does not exist gives its own message, not the missing-index one.
TEST(SiteManifest, GoneFolder) {
  TempDir dir;
  auto site = collect_site_files(dir.path() / "missing");
  ASSERT_FALSE(site);
  EXPECT_EQ(site.error(), "the folder is no longer there");
}

TEST(AppName, Rules) {
  // Names are 1 to 40 characters of lowercase letters, digits and hyphens. A name cannot start or
  // end with a hyphen or hold two in a row, and non-ASCII bytes fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"my-site-2", true}, {"a", true},          {"a-b", true},       {"0", true},
      {std::string(40, 'a'), true},               {std::string(41, 'a'), false},
      {"", false},         {"My-site", false},   {"-site", false},    {"site-", false},
      {"my--site", false}, {"my_site", false},   {"my.site", false},  {"my site", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(valid_app_name(name), ok) << name;
}

TEST(PublishArgsReading, FieldsAndVisibilityForms) {
  // Visibility may be a single-key map with a null value. A null path reads as absent, and the
  // unknown "more" key is ignored.
  auto args = PublishArgs::from_json(
      Json::parse(R"({"folder_id":"f","path":null,"app":"a","visibility":{"invite":null},"assistant":"x","more":1})"));
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->folder_id, "f");
  EXPECT_FALSE(args->path);
  EXPECT_EQ(args->visibility, Visibility::invite);
  EXPECT_EQ(args->assistant, "x");

  // Refused: an unknown visibility, a map value that is not null, a map with two keys, a missing
  // visibility, an app that is not a string, a missing folder_id, and an array instead of an
  // object.
  for (const char* bad : {
           R"({"folder_id":"f","app":"a","visibility":"secret"})",
           R"({"folder_id":"f","app":"a","visibility":{"public":1}})",
           R"({"folder_id":"f","app":"a","visibility":{"public":null,"private":null}})",
           R"({"folder_id":"f","app":"a"})",
           R"({"folder_id":"f","app":7,"visibility":"public"})",
           R"({"app":"a","visibility":"public"})",
           R"(["f",null,"a","public"])",
       })
    EXPECT_FALSE(PublishArgs::from_json(Json::parse(bad))) << bad;
}

}  // namespace
}  // namespace vorn
