// The diff writer, the path check and the shape of the hardened git command.
#include <gtest/gtest.h>

#include "session/gitsafe.hpp"

namespace vorn {
namespace {

// Builds one line "line i" for each i from from to to, each ending in a newline, and puts
// changed_at in place of line at; with the default at = 0 and from at 1 or more, no line is
// replaced.
std::string numbered(int from, int to, std::string_view changed_at = "", int at = 0) {
  std::string text;
  for (int i = from; i <= to; ++i) text += (i == at ? std::string(changed_at) : "line " + std::to_string(i)) + "\n";
  return text;
}

TEST(GitsafeDiff, OneChangedLineInTheMiddle) {
  auto diff = gitsafe_unified_diff("src/a.txt", numbered(1, 10), numbered(1, 10, "LINE 5", 5));
  ASSERT_TRUE(diff);
  EXPECT_EQ(*diff,
            "--- a/src/a.txt\n+++ b/src/a.txt\n@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+LINE 5\n"
            " line 6\n line 7\n line 8\n");
}

TEST(GitsafeDiff, AnAddedFileAndAnEmptyOne) {
  // A missing old text (nullopt) makes the old side /dev/null; "\r\n" and a last line with no
  // newline still count as plain lines, so "a\r\nb\nc" gives three added lines.
  EXPECT_EQ(gitsafe_unified_diff("n.txt", std::nullopt, "a\r\nb\nc"),
            "--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n");
  // A new file that is empty gives no diff at all, but a file emptied to "" gives a removal hunk
  // whose new side is 0,0.
  EXPECT_EQ(gitsafe_unified_diff("n.txt", std::nullopt, ""), std::nullopt);
  EXPECT_EQ(gitsafe_unified_diff("d.txt", std::string("x\ny\n"), ""), "--- a/d.txt\n+++ b/d.txt\n@@ -1,2 +0,0 @@\n-x\n-y\n");
  // Only line endings differ: the same lines, no diff.
  EXPECT_EQ(gitsafe_unified_diff("s.txt", std::string("a\r\nb\r\n"), "a\nb"), std::nullopt);
}

TEST(GitsafeDiff, ChangesSixKeptLinesApartShareAHunkSevenApartDoNot) {
  for (int gap : {6, 7}) {
    SCOPED_TRACE(gap);
    std::string old_text = numbered(1, 20);
    std::string new_text;
    for (int i = 1; i <= 20; ++i) {
      new_text += "line " + std::to_string(i) + "\n";
      if (i == 3 || i == 3 + gap) new_text += "added\n";
    }
    auto diff = gitsafe_unified_diff("f", old_text, new_text);
    ASSERT_TRUE(diff);
    std::size_t hunks = 0;
    // Counts hunk headers, resuming the search one byte past each match so no header is counted
    // twice.
    for (auto at = diff->find("@@ -"); at != std::string::npos; at = diff->find("@@ -", at + 1)) ++hunks;
    EXPECT_EQ(hunks, gap == 6 ? 1u : 2u) << *diff;
  }
}

TEST(GitsafeDiff, ALongDiffIsCutOnACharacterBoundary) {
  std::string big;
  // Each line opens with a multi-byte UTF-8 sequence, so the cut can land inside one; 30000 lines
  // make a diff long enough to be cut.
  for (int i = 0; i < 30000; ++i) big += "\xC3\xA9" "line" + std::to_string(i) + "\n";
  auto diff = gitsafe_unified_diff("big", std::nullopt, big);
  ASSERT_TRUE(diff);
  const std::string tail = "\n\u2026 (diff cut short)\n";
  ASSERT_TRUE(diff->ends_with(tail));
  const std::string kept = diff->substr(0, diff->size() - tail.size());
  EXPECT_LE(kept.size(), kGitsafeDiffCap);
  // Backing off a partly kept UTF-8 sequence drops at most three bytes, so the kept part lies
  // within three bytes of the cap.
  EXPECT_GE(kept.size(), kGitsafeDiffCap - 3);
  // A byte whose top two bits are 10 continues a UTF-8 sequence.
  EXPECT_NE(static_cast<unsigned char>(kept.back()) & 0xC0, 0x80u);  // not inside a character
}

TEST(GitsafeDiff, AHugeMiddleFallsBackToRemoveAllThenAddAll) {
  std::string old_text, new_text;
  for (int i = 0; i < 2100; ++i) {
    old_text += "o" + std::to_string(i) + "\n";
    new_text += (i % 2 ? "o" : "n") + std::to_string(i) + "\n";
  }
  auto diff = gitsafe_unified_diff("f", old_text, new_text);
  ASSERT_TRUE(diff);
  // 2100 x 2100 cells is past the table's limit: every old line goes, then every new one comes.
  const auto first_add = diff->find("\n+o1\n");
  const auto last_remove = diff->rfind("\n-o2098\n");
  ASSERT_NE(first_add, std::string::npos);
  ASSERT_NE(last_remove, std::string::npos);
  EXPECT_LT(last_remove, first_add);
}

TEST(GitsafePath, RefusesWhatCouldLeaveTheFolderOrPassForAnOption) {
  // A ".." that is only part of a name, a leading dot and backslash separators pass; the refused
  // cases cover "..", a leading dash, absolute and drive paths, line breaks, and a NUL kept by the
  // explicit length 3.
  for (std::string_view ok : {"a.txt", "src/a.txt", "src\\a.txt", "a..b/c", ".hidden"}) EXPECT_TRUE(gitsafe_path_ok(ok)) << ok;
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "../a", "src/../../a", "src\\..\\a", "..", "-c", "/etc/passwd", "\\a", "C:/a",
                               "c:a", "a\nb", "a\rb", std::string_view("a\0b", 3)})
    EXPECT_FALSE(gitsafe_path_ok(bad)) << bad;
}

TEST(GitsafeCommand, HardeningOptionsAndAnEnvironmentWithoutOutsideGitVariables) {
  ::setenv("GIT_DIR", "/elsewhere", 1);
  ::setenv("GIT_OBJECT_DIRECTORY", "/elsewhere/objects", 1);
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  auto command = gitsafe_command("/work/site");
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_OBJECT_DIRECTORY");
  ::unsetenv("GIT_CONFIG_COUNT");
  EXPECT_EQ(command.program, "git");
  EXPECT_EQ(command.working_dir, std::filesystem::path("/work/site"));
  EXPECT_EQ(command.args, (std::vector<std::string>{
                              "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c",
                              "core.attributesFile=/dev/null", "-c", "diff.external=", "-c", "core.pager=cat", "-c",
                              "core.sshCommand=false", "-c", "protocol.allow=never", "-c", "protocol.ext.allow=never",
                              "-c", "protocol.file.allow=never", "-c", "credential.helper=", "--no-pager"}));
  ASSERT_TRUE(command.env);
  Environment git_vars;
  // Only GIT_ variables are compared; the other variables of the test process are not checked.
  for (const auto& [k, v] : *command.env)
    if (k.starts_with("GIT_")) git_vars[k] = v;
  EXPECT_EQ(git_vars, (Environment{{"GIT_ALLOW_PROTOCOL", "vorn-none"},
                                   {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                   {"GIT_CONFIG_NOSYSTEM", "1"},
                                   {"GIT_NO_LAZY_FETCH", "1"},
                                   {"GIT_OPTIONAL_LOCKS", "0"},
                                   {"GIT_PAGER", "cat"},
                                   {"GIT_TERMINAL_PROMPT", "0"}}));
  EXPECT_EQ(command.stdin_mode, StdioMode::null);
  EXPECT_EQ(command.stderr_mode, StdioMode::null);
}

}  // namespace
}  // namespace vorn
