/*
 * Checks tutorial file names and media types, the suggested save name, and replace_file, which
 * writes a whole file in place of the one at a path. The replace_file tests run in a scratch
 * directory and count its entries afterwards to show that no temporary sibling was left behind.
 * Together they show that replacement keeps the file's mode, symbolic links, other hard-link names
 * and owner. They also show that failures report the system's error text, and that a write failing
 * part-way leaves the old content intact.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "portal/save_file.hpp"
#include "portal/tutorial.hpp"
#include "support/ordinary_user.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(TutorialNames, StemAndExtensionRules) {
  // A stem of up to 80 letters, digits and dashes takes one lower-case extension such as mp4, jpg,
  // vtt or json. Dots, underscores, slashes and spaces in the stem are refused, and so is an empty
  // stem.
  for (const std::string& good : std::vector<std::string>{"intro.mp4", "Intro-2.jpg", "a.vtt", "x.json", std::string(80, 'a') + ".mp4"})
    EXPECT_TRUE(is_tutorial_file_name(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"intro.MP4", "intro.jpeg", "a.b.mp4", "a_b.mp4", "a/b.mp4", "a b.mp4", ".mp4", "intro",
                          std::string(81, 'a') + ".mp4", "../x.json", "intro.mp4/"})
    EXPECT_FALSE(is_tutorial_file_name(bad)) << bad;
}

TEST(TutorialNames, MediaTypeFallsBackOnlyForMissingOrUnreadableHeaders) {
  EXPECT_EQ(tutorial_mime("video/mp4"), "video/mp4");
  EXPECT_EQ(tutorial_mime("text/vtt; charset=utf-8"), "text/vtt; charset=utf-8");
  EXPECT_EQ(tutorial_mime(std::nullopt), "application/octet-stream");
  // A header with non-ASCII bytes counts as unreadable and falls back just like a missing one.
  EXPECT_EQ(tutorial_mime("vid\xc3\xa9o/mp4"), "application/octet-stream");
}

TEST(SaveFile, SuggestedNameReplacesOnlySlashes) {
  // Only '/' and '\' become '_', so colons and an empty name pass through untouched.
  EXPECT_EQ(suggested_save_name("a/b\\c.pdf"), "a_b_c.pdf");
  EXPECT_EQ(suggested_save_name("C:report.pdf"), "C:report.pdf");
  EXPECT_EQ(suggested_save_name(""), "");
}

class SaveFileTest : public ::testing::Test {
 protected:
  testing::TempDir scratch{"vorn-save"};
  const fs::path dir = scratch.path();
  static std::string read(const fs::path& p) { return testing::read_bytes(p); }
  // This counts the scratch directory's entries, which tests compare with the number of files they
  // made themselves.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})); }
};

TEST_F(SaveFileTest, WritesNewAndEmptyFilesAndReplacesExistingOnes) {
  ASSERT_TRUE(replace_file(dir / "new.bin", std::string("a\0b", 3)));
  EXPECT_EQ(read(dir / "new.bin"), std::string("a\0b", 3));
  ASSERT_TRUE(replace_file(dir / "empty.txt", ""));
  EXPECT_TRUE(fs::exists(dir / "empty.txt"));
  EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);

  std::ofstream(dir / "old.txt") << "a much longer old content";
  // This unusual mode must survive the replacement, as the check below confirms.
  fs::permissions(dir / "old.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(replace_file(dir / "old.txt", "new"));
  EXPECT_EQ(read(dir / "old.txt"), "new");
  EXPECT_EQ(fs::status(dir / "old.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(), 3u);  // no sibling left behind
}

TEST_F(SaveFileTest, FailuresGiveTheSystemsTextAndLeaveNothing) {
  auto into_missing = replace_file(dir / "missing" / "x.txt", "x");
  ASSERT_FALSE(into_missing);
  // Errors read as the system's message followed by the errno number in parentheses.
  EXPECT_EQ(into_missing.error(), "No such file or directory (os error 2)");
  fs::create_directory(dir / "sub");
  auto onto_folder = replace_file(dir / "sub", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error(), "Is a directory (os error 21)");
  // Only the sub folder remains, so neither failure left a temporary file behind.
  EXPECT_EQ(entries(), 1u);
}

// A link stays a link (its target gets the content, even a target not made
// yet), and a file with several names keeps them all.
TEST_F(SaveFileTest, LinksAndSeveralNamesAreKept) {
  std::ofstream(dir / "real.txt") << "old";
  fs::create_symlink("real.txt", dir / "link.txt");
  ASSERT_TRUE(replace_file(dir / "link.txt", "through the link"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read(dir / "real.txt"), "through the link");

  // The link has an absolute target that does not exist yet, and the write follows it and creates
  // later.txt.
  fs::create_symlink(dir / "later.txt", dir / "dangling.txt");
  ASSERT_TRUE(replace_file(dir / "dangling.txt", "made"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.txt"));
  EXPECT_EQ(read(dir / "later.txt"), "made");

  fs::create_hard_link(dir / "real.txt", dir / "other-name.txt");
  ASSERT_TRUE(replace_file(dir / "other-name.txt", "both"));
  EXPECT_EQ(read(dir / "real.txt"), "both");
  // The five entries are real, link, dangling, later and other-name.
  EXPECT_EQ(entries(), 5u);  // no sibling left behind
}

// Root ignores file modes, so these saves run as an ordinary user: a file
// they may not write is refused, one they may write is saved even in a folder
// they may not write, and a file of someone else keeps its owner.
TEST_F(SaveFileTest, TheFilesOwnAccessDecides) {
  // can_act_as_ordinary_user is false when the test does not run as root, so the test is skipped
  // in that case.
  if (!testing::can_act_as_ordinary_user()) GTEST_SKIP() << "needs root to act as an ordinary user";
  const uid_t user = testing::kOrdinaryUser;
  // The scratch folder is opened to everyone so the ordinary user can reach the files. locked is
  // made read-only only after mine.txt has been created and handed to that user.
  fs::permissions(dir, fs::perms(0777));
  fs::create_directory(dir / "locked");
  std::ofstream(dir / "locked" / "mine.txt") << "old";
  ASSERT_EQ(::chown((dir / "locked" / "mine.txt").c_str(), user, user), 0);
  fs::permissions(dir / "locked", fs::perms(0555));
  std::ofstream(dir / "read-only.txt") << "old";
  ASSERT_EQ(::chown((dir / "read-only.txt").c_str(), user, user), 0);
  fs::permissions(dir / "read-only.txt", fs::perms(0444));
  std::ofstream(dir / "theirs.txt") << "old";
  // theirs.txt stays owned by root but is writable by everyone, so the user may save it while the
  // owner must stay unchanged.
  fs::permissions(dir / "theirs.txt", fs::perms(0666));

  auto save = [&](const fs::path& target) {
    return testing::as_ordinary_user([&] {
      auto written = replace_file(target, "new");
      return written ? std::string("saved") : written.error();
    });
  };
  EXPECT_EQ(save(dir / "read-only.txt"), "Permission denied (os error 13)");
  EXPECT_EQ(read(dir / "read-only.txt"), "old");
  EXPECT_EQ(save(dir / "locked" / "mine.txt"), "saved");
  EXPECT_EQ(read(dir / "locked" / "mine.txt"), "new");
  EXPECT_EQ(save(dir / "theirs.txt"), "saved");
  EXPECT_EQ(read(dir / "theirs.txt"), "new");
  struct stat after {};
  ASSERT_EQ(::stat((dir / "theirs.txt").c_str(), &after), 0);
  // The file was created by root, owner 0, and a save by another user left that owner in place.
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(entries(), 3u);
}

// A write that fails half-way (here: the file size limit) must leave the
// file that was there untouched.
TEST_F(SaveFileTest, AFailedWriteKeepsTheExistingFile) {
  const fs::path target = dir / "keep.txt";
  std::ofstream(target) << "precious";
  auto write_past_the_limit = [&] {
    // These run inside the death-test child, so the limit never reaches the test runner. SIGXFSZ
    // is ignored so the oversized write fails with an error instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = replace_file(target, std::string(100000, 'x'));
    std::cerr << (r ? std::string("written") : r.error());
    // The child exits with 0 only when the write failed, and EXPECT_EXIT matches the error it
    // printed to stderr.
    std::exit(r ? 1 : 0);
  };
  EXPECT_EXIT(write_past_the_limit(), ::testing::ExitedWithCode(0), "File too large");
  // Back in the parent, the old content and the single entry show that the failed write touched
  // neither.
  EXPECT_EQ(read(target), "precious");
  EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace vorn
