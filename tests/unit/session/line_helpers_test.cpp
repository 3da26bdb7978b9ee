/*
 * Tests the helpers the agent adapters share: cutting text at a character boundary, turning stray
 * non-JSON lines into notices, making paths relative to roots, building diffs from new files,
 * structured patches and replace edits, reading exit codes out of tool results, listing folder
 * variants and finding the home folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "session/adapters/claude_adapter.hpp"
#include "session/adapters/line_helpers.hpp"
#include "session/adapters/opencode_adapter.hpp"
#include "session/folder_variants.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(ShortenText, CutsAtACharacterBoundaryAndMarksTheCut) {
  EXPECT_EQ(shorten_text(std::string(500, 'a'), 500), std::string(500, 'a'));
  // The limit counts bytes, and the "…" mark is added only when something is cut.
  EXPECT_EQ(shorten_text(std::string(501, 'a'), 500), std::string(500, 'a') + "\u2026");
  // The second character takes two bytes, and a limit of 2 would split it, so only "a" is kept.
  EXPECT_EQ(shorten_text("a\u00e9", 2), "a\u2026");          // é would be split
  // Each character takes four bytes; a limit of 7 holds one whole character and three bytes of the
  // next, and those three bytes are dropped.
  EXPECT_EQ(shorten_text("\U0001F600\U0001F600", 7), "\U0001F600\u2026");
  EXPECT_EQ(shorten_text("abc", 0), "\u2026");
}

TEST(PlainLineNotice, TrimmedAndCutOrNothing) {
  auto notice = [](std::string_view line) -> std::optional<std::string> {
    auto event = claude_plain_line_notice(line);
    if (!event) return std::nullopt;
    return std::get<ev::Notice>(*event).text;
  };
  EXPECT_EQ(notice("  plain words \t"), "plain words");
  // Trimming also removes Unicode spaces such as the no-break and ideographic spaces.
  EXPECT_EQ(notice("\u00a0spaced\u3000"), "spaced");
  EXPECT_EQ(notice(std::string(600, 'x')), std::string(500, 'x') + "\u2026");
  // An unfinished object gives no notice, while a valid array is shown as text.
  EXPECT_EQ(notice("{\"half\":"), std::nullopt);
  EXPECT_EQ(notice(" \u2028 "), std::nullopt);
  EXPECT_EQ(notice("[1,2]"), "[1,2]");

  // Leading spaces and a trailing "\r" are accepted; an array, trailing text and invalid UTF-8 are
  // refused.
  EXPECT_TRUE(claude_parse_line("  {\"type\":\"x\"}\r"));
  EXPECT_FALSE(claude_parse_line("[{\"type\":\"x\"}]"));
  EXPECT_FALSE(claude_parse_line("{\"type\":\"x\"} trailing"));
  EXPECT_FALSE(claude_parse_line("{\"bad\":\"\xff\"}"));
}

TEST(RelativePath, FirstMatchingRootWithSlashSeparator) {
  const std::vector<std::string> roots = {"/home/dev/site/sub", "/home/dev/site"};
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/home/dev/site", "."},
      {"/home/dev/site/", ""},
      {"/home/dev/site/a/b.ts", "a/b.ts"},
      {"/home/dev/site/sub/x", "x"},
      {"/home/dev/sitex/a", "/home/dev/sitex/a"},
      {"/home/dev/site\\a", "/home/dev/site\\a"},
      {"relative/a", "relative/a"},
  };
  // Roots are tried in list order, so the "sub" root listed first wins; a root followed by "/"
  // gives "", the root itself gives ".", and a name that only starts with the root or a backslash
  // path stays as given.
  for (const auto& c : cases) EXPECT_EQ(claude_relative_path(roots, c.path), c.want) << c.path;
}

TEST(Diffs, NewFileStructuredPatchAndPatchPaths) {
  // An empty file still gets a header with +1,0, "\r\n" becomes "\n", and a lone "\n" counts as
  // one empty line.
  EXPECT_EQ(claude_new_file_diff("e.txt", ""), "--- /dev/null\n+++ b/e.txt\n@@ -0,0 +1,0 @@\n");
  EXPECT_EQ(claude_new_file_diff("w.txt", "a\r\nb\n"), "--- /dev/null\n+++ b/w.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(claude_new_file_diff("n.txt", "\n"), "--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,1 @@\n+\n");

  auto hunks = Json::parse(R"([{"oldStart":3,"oldLines":1.5,"newStart":-1,"newLines":"2","lines":["-x",null,"+y"]},7])");
  // From the expected output: the float 1.5 and the string "2" read as 0, the negative start -1
  // stays, the null line is skipped, and the non-object hunk 7 gives an all-zero header.
  EXPECT_EQ(claude_patch_diff("p", hunks), "--- a/p\n+++ b/p\n@@ -3,0 +-1,0 @@\n-x\n+y\n@@ -0,0 +0,0 @@\n");

  const std::vector<std::string> roots = {"/w"};
  EXPECT_EQ(opencode_patch_paths(roots, ""), "\n");
  // "\r\n" becomes "\n", /w/a becomes a after "Index:", "---" and "+++", even for a "---" line
  // inside the hunk, and a final newline is added.
  EXPECT_EQ(opencode_patch_paths(roots, "Index: /w/a\r\n--- /w/a\r\n+++ /w/a\r\n@@ -1 +1 @@\r\n--- /w/a\r\n+x"),
            "Index: a\n--- a\n+++ a\n@@ -1 +1 @@\n--- a\n+x\n");
  EXPECT_EQ(opencode_replace_diff("f", "a\nb", "c"), "--- a/f\n+++ b/f\n@@ -1,2 +1,1 @@\n-a\n-b\n+c\n");
  // Replacing empty old text gives the same diff as a new file.
  EXPECT_EQ(opencode_replace_diff("f", "", "c\n"), claude_new_file_diff("f", "c\n"));
}

TEST(ClaudeAdapter, InitCwdAddsItsRootOnceWithoutTrailingSlash) {
  ClaudeAdapter adapter({"/home/dev/site"});
  adapter.translate_line(R"({"type":"system","subtype":"init","cwd":"/srv/checkout/project/"})");
  adapter.translate_line(R"({"type":"system","subtype":"init","session_id":"x","cwd":"/srv/checkout/project"})");
  // The trailing slash is stripped, the init folder is placed before the existing roots, and the
  // second init with the same folder adds nothing.
  EXPECT_EQ(adapter.roots(), (std::vector<std::string>{"/srv/checkout/project", "/home/dev/site"}));
  auto events = adapter.translate_line(R"({"type":"system","subtype":"init"})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ev::SessionStarted>(events[0]), (ev::SessionStarted{"claude", std::nullopt, std::nullopt, std::nullopt}));
  // An init with no session id leaves every optional field of SessionStarted empty and gives no
  // native id.
  EXPECT_EQ(adapter.native_session_id(), std::nullopt);
  events = adapter.translate_line(
      R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"t","name":"Read","input":{"file_path":"/srv/checkout/project/a.md"}}]}})");
  ASSERT_EQ(events.size(), 1u);
  // The file path is made relative to the root the init added.
  EXPECT_EQ(std::get<ev::StepStarted>(events[0]).path, "a.md");
}

TEST(ClaudeAdapter, ExitCodeIsReadOnlyFromAWellFormedNumber) {
  auto exit_code_of = [](const std::string& content) {
    ClaudeAdapter adapter({});
    // The command tool_use must be open first, so that the error result completes its step.
    adapter.translate_line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"x"}}]}})");
    Json record = Json::parse(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":true}]}})");
    record["message"]["content"][0]["content"] = content;
    auto events = adapter.translate_line(record.dump());
    return std::get<ev::StepCompleted>(events.at(0)).exit_code;
  };
  EXPECT_EQ(exit_code_of("Exit code 2\nmore"), 2);
  EXPECT_EQ(exit_code_of("Exit code -3"), -3);
  EXPECT_EQ(exit_code_of("Exit code +4 then"), 4);
  // The prefix is case-sensitive, a single sign is allowed, digits followed by a letter are
  // refused, and the number must fit in 32 bits: 2147483648 is refused but -2147483648 is read.
  EXPECT_EQ(exit_code_of("Exit code 2147483648"), std::nullopt);
  EXPECT_EQ(exit_code_of("Exit code -2147483648"), INT32_MIN);
  EXPECT_EQ(exit_code_of("Exit code 2a"), std::nullopt);
  EXPECT_EQ(exit_code_of("Exit code +-1"), std::nullopt);
  EXPECT_EQ(exit_code_of("exit code 2"), std::nullopt);
}

class ScratchDir : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  const fs::path dir = scratch.path();
};

using FolderVariants = ScratchDir;

TEST_F(FolderVariants, GivenCanonicalAndPrivateTwinLongestFirst) {
  fs::create_directory(dir / "real-folder");
  fs::create_directory_symlink(dir / "real-folder", dir / "link");
  auto given = (dir / "link").string();
  auto variants = claude_folder_variants(given + "//");
  ASSERT_TRUE(given.starts_with("/tmp/")) << "needs a temp folder under /tmp";
  // Trailing slashes are dropped, and the variants come longest first: the "/private" twin, the
  // path with the link resolved, then the path as given.
  EXPECT_EQ(variants, (std::vector<std::string>{"/private" + given, (dir / "real-folder").string(), given}));

  EXPECT_EQ(claude_folder_variants("/private/var/none-such"),
            (std::vector<std::string>{"/private/var/none-such", "/var/none-such"}));
  // The root folder gives no variants.
  EXPECT_EQ(claude_folder_variants("/"), std::vector<std::string>{});
}

TEST(HomeFolder, HomeThenUserProfileThenNone) {
  const char* home = std::getenv("HOME");
  std::optional<std::string> saved = home ? std::optional<std::string>(home) : std::nullopt;
  setenv("HOME", "/home/a", 1);
  setenv("USERPROFILE", "/home/b", 1);
  // HOME wins over USERPROFILE, USERPROFILE is used when HOME is unset, and there is no home
  // folder when both are unset.
  EXPECT_EQ(home_folder(), fs::path("/home/a"));
  unsetenv("HOME");
  EXPECT_EQ(home_folder(), fs::path("/home/b"));
  unsetenv("USERPROFILE");
  EXPECT_EQ(home_folder(), std::nullopt);
  // Only HOME is restored, and only if it was set; USERPROFILE stays unset after the test.
  if (saved) setenv("HOME", saved->c_str(), 1);
}

}  // namespace
}  // namespace vorn
