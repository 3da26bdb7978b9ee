/*
 * Tests the workspace file commands fs_tree, fs_read and fs_write, called by folder id through the
 * workspace fixture, plus the lower-level resolve_in_folder and open_inside. Each test builds
 * files under the fixture's work folder, sometimes with links into a second temporary folder, and
 * checks either the JSON answer or the exact error text. Read tests pin the limits for truncation,
 * binary detection and the hash. Write tests check that a save respects a base hash from an
 * earlier read and replaces the whole file through a new file that takes the name, except for a
 * hard-linked file, which is written in place. They also check that mode and owner are kept and no
 * stray sibling is left.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "workspace/files.hpp"
#include "workspace/inside_folder.hpp"
#include "support/ordinary_user.hpp"
#include "workspace_fixture.hpp"

namespace vorn::testing {
namespace {

class FilesTest : public WorkspaceTest {
 protected:
  // A second temporary folder, used as the target of links that must not be followed out of the
  // workspace.
  TempDir outside;

  Json tree(const std::string& path) {
    auto r = call("fs_tree", {{"folderId", kFolderId}, {"path", path}});
    // Records the failure and returns a null value instead of stopping, so the caller's comparison
    // still shows a readable difference.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(Json());
  }
  static std::vector<std::string> names(const Json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["name"]);
    return out;
  }
  CommandResult read(const std::string& path) { return call("fs_read", {{"folderId", kFolderId}, {"path", path}}); }
  CommandResult write(const std::string& path, const std::string& text, std::optional<std::string> base = {}) {
    Json args = {{"folderId", kFolderId}, {"path", path}, {"text", text}};
    // base is sent only when given; without it the write is not checked against the file's current
    // contents.
    if (base) args["base"] = *base;
    return call("fs_write", args);
  }
};

TEST_F(FilesTest, TreeSortsFoldersFirstByFullLowerCaseAndGivesRelativePaths) {
  fs::create_directories(work / "b");
  fs::create_directories(work / "A");
  write_bytes(work / "a.txt", "12345");
  write_bytes(work / "B.txt", "");
  write_bytes(work / "_x", "");
  write_bytes(work / "\xC3\x89" "b", "");  // "Éb": after "éa" only when É is lower-cased too
  write_bytes(work / "\xC3\xA9" "a", "");
  write_bytes(work / ".DS_Store", "");
  write_bytes(work / "src" / "index.js", "x");

  // Folders come first, then files, each ordered by the whole name lower-cased, non-ASCII letters
  // too. For example, "_x" precedes "a.txt" because '_' sorts below 'a'. .DS_Store is left out,
  // and folders report size 0.
  EXPECT_EQ(names(tree("")), (std::vector<std::string>{"A", "b", "src", "_x", "a.txt", "B.txt", "\xC3\xA9" "a",
                                                       "\xC3\x89" "b"}));
  const Json root = tree("");
  EXPECT_EQ(root[0], (Json{{"name", "A"}, {"path", "A"}, {"dir", true}, {"size", 0}}));
  EXPECT_EQ(root[4], (Json{{"name", "a.txt"}, {"path", "a.txt"}, {"dir", false}, {"size", 5}}));
  // The requested path is trimmed, and a trailing backslash is read as a separator. Returned paths
  // are relative to the folder and use forward slashes.
  EXPECT_EQ(tree(" src "), (Json::array({{{"name", "index.js"}, {"path", "src/index.js"}, {"dir", false}, {"size", 1}}})));
  EXPECT_EQ(tree("src\\")[0]["path"], "src/index.js");
}

TEST_F(FilesTest, TreeKeepsLinksAsNonFoldersAndGitFoldersEmpty) {
  fs::create_directories(work / ".git" / "hooks");
  write_bytes(work / ".git" / "hooks" / "pre-commit", "#!/bin/sh\n");
  fs::create_directory_symlink(outside.path(), work / "elsewhere");

  const Json root = tree("");
  // A link to a folder is listed as a non-folder. .git is listed, but listing it gives nothing,
  // while a folder below it can still be listed.
  ASSERT_EQ(names(root), (std::vector<std::string>{".git", "elsewhere"}));
  EXPECT_TRUE(root[0]["dir"]);
  EXPECT_FALSE(root[1]["dir"]);
  EXPECT_EQ(root[1]["size"], outside.path().string().size());  // the link's own size
  EXPECT_EQ(tree(".git"), Json::array());
  EXPECT_EQ(names(tree(".git/hooks")), std::vector<std::string>{"pre-commit"});
}

TEST_F(FilesTest, TreeStopsAtTwoThousandEntriesCountingDroppedOnes) {
  fs::create_directories(work / "big");
  for (int i = 0; i < 2500; ++i) write_bytes(work / "big" / ("f" + std::to_string(i)), "");
  // 2500 files in one folder are cut to 2000 entries.
  EXPECT_EQ(tree("big").size(), 2000u);

  fs::create_directories(work / "full");
  for (int i = 0; i < 1999; ++i) write_bytes(work / "full" / ("f" + std::to_string(i)), "");
  write_bytes(work / "full" / ".DS_Store", "");
  // 1999 files plus a .DS_Store give exactly 1999: the hidden file is dropped, and no real entry
  // is lost to the cap.
  EXPECT_EQ(tree("full").size(), 1999u);
}

TEST_F(FilesTest, PathsOutsideTheFolderAndMissingTargetsAreRefused) {
  write_bytes(outside.path() / "secret.txt", "secret");
  write_bytes(work / "inner.txt", "inner");
  fs::create_directories(work / "dir");
  fs::create_symlink(outside.path() / "secret.txt", work / "out-link");
  fs::create_directory_symlink(outside.path(), work / "out-dir");
  fs::create_symlink(work / "inner.txt", work / "in-link");

  struct Case {
    const char* command;
    std::string path;
    const char* expected;
  };
  // Any ".." is refused, even when the result would land back inside. So are absolute paths, a
  // leading backslash, an embedded NUL, and links that lead outside either to a file or through a
  // folder. A missing target, a file where a folder is wanted, and a folder where a file is wanted
  // each get their own message, for fs_write as well.
  const Case cases[] = {
      {"fs_read", "../work/inner.txt", "path must be inside the folder"},
      {"fs_read", "dir/../inner.txt", "path must be inside the folder"},
      {"fs_read", "/etc/passwd", "path must be inside the folder"},
      {"fs_read", "\\inner.txt", "path must be inside the folder"},
      {"fs_read", std::string("inner.txt\0x", 11), "path must be inside the folder"},
      {"fs_read", "out-link", "path must be inside the folder"},
      {"fs_read", "out-dir/secret.txt", "path must be inside the folder"},
      {"fs_tree", "out-dir", "path must be inside the folder"},
      {"fs_read", "missing.txt", "no such file"},
      {"fs_tree", "inner.txt", "not a folder"},
      {"fs_read", "dir", "not a file"},
      {"fs_write", "out-link", "path must be inside the folder"},
      {"fs_write", "missing.txt", "no such file"},
      {"fs_write", "dir", "not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    Json args = {{"folderId", kFolderId}, {"path", c.path}};
    if (std::string_view(c.command) == "fs_write") args["text"] = "x";
    EXPECT_EQ(error_of(call(c.command, args)), c.expected);
  }
  // The refused reads and the refused write through out-link left the outside file unchanged.
  EXPECT_EQ(read_bytes(outside.path() / "secret.txt"), "secret");
  // A link that stays inside is followed; the answer names the real file.
  auto view = read("in-link");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)["path"], "inner.txt");
  EXPECT_EQ((*view)["text"], "inner");
}

TEST_F(FilesTest, FolderRemovedUnderTheProgramAndUnknownIdsAndWindows) {
  write_bytes(work / "a.txt", "a");
  // An unknown folder id and a call from the "preview" window are refused before any file is
  // touched.
  EXPECT_EQ(error_of(call("fs_read", {{"folderId", "nope"}, {"path", "a.txt"}})), "that folder isn't in your list");
  EXPECT_EQ(error_of(call("fs_read", {{"folderId", kFolderId}, {"path", "a.txt"}}, "preview")),
            "not allowed from this window");
  // With the folder gone, each of the three commands reports that rather than a missing file.
  fs::remove_all(work);
  EXPECT_EQ(error_of(call("fs_tree", {{"folderId", kFolderId}, {"path", ""}})), "the folder is no longer there");
  EXPECT_EQ(error_of(read("a.txt")), "the folder is no longer there");
  EXPECT_EQ(error_of(write("a.txt", "b")), "the folder is no longer there");
  // A bad path is reported before a missing folder, except by fs_write, which checks the folder first.
  EXPECT_EQ(error_of(read("../a.txt")), "path must be inside the folder");
  EXPECT_EQ(error_of(write(".git/config", "b")), "the folder is no longer there");
}

TEST_F(FilesTest, ReadViewsAtTheLimits) {
  // The content named half_mib fills kReadCap exactly, so the "over" row is one byte past the cap.
  const std::string half_mib(kReadCap, 'a');
  std::string nul_7999(9000, 'x');
  nul_7999[7999] = '\0';
  std::string nul_8000(9000, 'x');
  nul_8000[8000] = '\0';
  struct Case {
    const char* name;
    std::string bytes;
    bool binary, truncated;
    std::optional<std::string> text, hash;
  };
  // A file over kReadCap comes back cut to the cap, with no hash because the text is not the whole
  // file. A NUL at index 7999 marks the file binary and hides the text; one at index 8000 does not
  // count, and the text keeps it. Invalid UTF-8 is shown with U+FFFD in its place and gets no
  // hash, since the text no longer matches the bytes.
  const Case cases[] = {
      {"empty", "", false, false, "", sha256_hex("")},
      {"exact", half_mib, false, false, half_mib, sha256_hex(half_mib)},
      {"over", half_mib + "b", false, true, half_mib, std::nullopt},
      {"nul7999", nul_7999, true, false, std::nullopt, std::nullopt},
      {"nul8000", nul_8000, false, false, nul_8000, sha256_hex(nul_8000)},
      {"latin1", "caf\xE9", false, false, "caf\xEF\xBF\xBD", std::nullopt},
      {"big-binary", std::string(600'000, '\0'), true, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(work / c.name, c.bytes);
    auto view = read(c.name);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    Json expected = {{"path", c.name}, {"size", c.bytes.size()}, {"binary", c.binary}, {"truncated", c.truncated},
                     {"text", c.text ? Json(*c.text) : Json(nullptr)}, {"hash", c.hash ? Json(*c.hash) : Json(nullptr)}};
    EXPECT_EQ(*view, expected);
  }
}

TEST_F(FilesTest, ReadOfAPipeAnswersNotAFileWithoutBlocking) {
  // Opening a FIFO with no writer for reading would block, so the "not a file" answer shows the
  // type is checked without waiting on the pipe.
  ASSERT_EQ(::mkfifo((work / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(error_of(read("pipe")), "not a file");
}

TEST_F(FilesTest, WriteRefusals) {
  write_bytes(work / "a.txt", "old");
  write_bytes(work / "bin", std::string("x\0y", 3));
  write_bytes(work / "huge", std::string(kReadCap + 1, 'a'));
  fs::create_directories(work / ".git");
  write_bytes(work / ".git" / "config", "[core]");
  fs::create_symlink(work / ".git" / "config", work / "cfg");
  const std::string base = sha256_hex("old");
  std::string upper_base = base;
  for (auto& ch : upper_base) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::string path, text;
    std::optional<std::string> base;
    const char* expected;
  };
  // The .git check ignores case and runs before the target is looked at, so "src/.GIT/config" is
  // refused although it doesn't exist, and a link into .git is refused too. Text over kWriteCap is
  // refused, as is saving over a binary file or one over kReadCap. The base is compared exactly as
  // given, so the same hash in upper case counts as a change.
  const Case cases[] = {
      {"src/.GIT/config", "x", {}, "files in .git can't be edited here"},  // before the target is looked at
      {".git/config", "x", {}, "files in .git can't be edited here"},
      {"cfg", "x", {}, "files in .git can't be edited here"},  // a link into .git
      {"a.txt", std::string(kWriteCap + 1, 'n'), {}, "too large to save from here"},
      {"bin", "x", {}, "this file can't be edited here (too large or not text)"},
      {"huge", "x", {}, "this file can't be edited here (too large or not text)"},
      {"a.txt", "new", sha256_hex("other"), "changed on disk since you opened it"},
      {"a.txt", "new", upper_base, "changed on disk since you opened it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of(write(c.path, c.text, c.base)), c.expected);
  }
  // After all the refusals the files are unchanged, and the folder holds only a.txt, bin, huge,
  // .git and cfg.
  EXPECT_EQ(read_bytes(work / "a.txt"), "old");
  EXPECT_EQ(read_bytes(work / ".git" / "config"), "[core]");
  EXPECT_EQ(fs::file_size(work / "huge"), kReadCap + 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(work), {}), 5);  // no sibling left behind
}

TEST_F(FilesTest, WritesWithTheSameBaseOnlyTheFirstWins) {
  write_bytes(work / "a.txt", "old");
  const std::string base = sha256_hex("old");
  // The answer is the read view of the new contents, carriage return kept, and its hash is the
  // base for the next save. The second write still uses the old base, so it is refused and leaves
  // the first text in place.
  auto first = write("a.txt", "first\r\n", base);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, (Json{{"path", "a.txt"}, {"size", 7}, {"binary", false}, {"truncated", false}, {"text", "first\r\n"},
                          {"hash", sha256_hex("first\r\n")}}));
  EXPECT_EQ(error_of(write("a.txt", "second", base)), "changed on disk since you opened it");
  EXPECT_EQ(read_bytes(work / "a.txt"), "first\r\n");
  ASSERT_TRUE(write("a.txt", "third", (*first)["hash"].get<std::string>()).has_value());
  EXPECT_EQ(read_bytes(work / "a.txt"), "third");
}

TEST_F(FilesTest, WriteAcceptsTheLargestTextAndLatin1WithoutBase) {
  write_bytes(work / "latin.txt", "caf\xE9");
  // Without a base, a file holding invalid UTF-8 can still be overwritten.
  ASSERT_TRUE(write("latin.txt", "café").has_value());
  EXPECT_EQ(read_bytes(work / "latin.txt"), "café");
  // A text of exactly kWriteCap is accepted, and its view is marked truncated, so kWriteCap lies
  // above the read cap.
  auto big = write("latin.txt", std::string(kWriteCap, 'z'));
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ((*big)["size"], kWriteCap);
  EXPECT_TRUE((*big)["truncated"]);
}

TEST_F(FilesTest, WriteReplacesTheFileWholeAndKeepsItsMode) {
  write_bytes(work / "run.sh", "old");
  fs::permissions(work / "run.sh", fs::perms(0750));
  // Opened before the save so the old file can still be read through this descriptor afterwards.
  int old_fd = ::open((work / "run.sh").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);

  ASSERT_TRUE(write("run.sh", "new text").has_value());

  // A reader of the old file still sees all of it: the new text went to
  // another file that took the name, never over the old bytes.
  char buf[16] = {};
  EXPECT_EQ(::pread(old_fd, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  ::close(old_fd);
  EXPECT_EQ(read_bytes(work / "run.sh"), "new text");
  // The replacing file takes the old mode, and a single entry shows no temporary file was left.
  EXPECT_EQ(fs::status(work / "run.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(std::distance(fs::directory_iterator(work), {}), 1);
}

// A file with several names is written in place, so every name sees the new text.
TEST_F(FilesTest, WriteKeepsEveryNameOfAHardLinkedFile) {
  write_bytes(work / "a.txt", "old");
  fs::create_hard_link(work / "a.txt", work / "b.txt");
  // Replacing through a new file would separate the two names; fs::equivalent shows both still
  // name one file.
  ASSERT_TRUE(write("a.txt", "new text").has_value());
  EXPECT_EQ(read_bytes(work / "a.txt"), "new text");
  EXPECT_EQ(read_bytes(work / "b.txt"), "new text");
  EXPECT_TRUE(fs::equivalent(work / "a.txt", work / "b.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(work), {}), 2);  // no sibling left behind
}

// What the person may not write stays as it is, and a file of someone else
// that they may write keeps its owner. Root ignores file modes, so the saves
// run as an ordinary user.
TEST_F(FilesTest, WriteRespectsTheFilesOwnerAndMode) {
  if (!can_act_as_ordinary_user()) GTEST_SKIP() << "needs root to act as an ordinary user";
  // root.path() is made traversable and work writable by everyone, so the ordinary user can reach
  // the files and create a sibling.
  fs::permissions(root.path(), fs::perms(0755));
  fs::permissions(work, fs::perms(0777));
  write_bytes(work / "read-only.txt", "old");
  // read-only.txt belongs to the ordinary user but has mode 0444. The save is refused with the OS
  // error text, and both contents and mode stay the same.
  ASSERT_EQ(::chown((work / "read-only.txt").c_str(), kOrdinaryUser, kOrdinaryUser), 0);
  fs::permissions(work / "read-only.txt", fs::perms(0444));
  // theirs.txt is created by the root-run test and made writable by everyone. After the ordinary
  // user's save, its owner is still uid 0 and its mode 0666.
  write_bytes(work / "theirs.txt", "old");
  fs::permissions(work / "theirs.txt", fs::perms(0666));

  auto save = [&](const std::string& path) {
    return as_ordinary_user([&] {
      auto written = fs_write_file(work, path, "new", std::nullopt);
      return written ? std::string("saved") : written.error();
    });
  };
  EXPECT_EQ(save("read-only.txt"), "Permission denied (os error 13)");
  EXPECT_EQ(read_bytes(work / "read-only.txt"), "old");
  EXPECT_EQ(fs::status(work / "read-only.txt").permissions(), fs::perms(0444));

  EXPECT_EQ(save("theirs.txt"), "saved");
  EXPECT_EQ(read_bytes(work / "theirs.txt"), "new");
  struct stat after {};
  ASSERT_EQ(::stat((work / "theirs.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  // Two entries again means no temporary file survived either save.
  EXPECT_EQ(std::distance(fs::directory_iterator(work), {}), 2);
}

// resolve_in_folder checks the path once, and open_inside must not rely on that check. A folder
// replaced afterwards by a link to the outside is refused when opened.
TEST(InsideFolder, LinkSwappedInAfterTheCheckIsNotFollowed) {
  TempDir work, outside;
  fs::create_directories(work.path() / "sub");
  write_bytes(work.path() / "sub" / "file", "inside");
  write_bytes(outside.path() / "file", "outside");
  auto checked = resolve_in_folder(work.path(), "sub/file");
  ASSERT_TRUE(checked.has_value());

  fs::remove_all(work.path() / "sub");
  fs::create_directory_symlink(outside.path(), work.path() / "sub");
  auto opened = open_inside(*checked, O_RDONLY);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "path must be inside the folder");

  fs::remove(work.path() / "sub");
  fs::create_symlink(outside.path() / "file", work.path() / "file");
  auto direct = resolve_in_folder(work.path(), "");
  ASSERT_TRUE(direct.has_value());
  // Setting the components by hand to a link that points outside is refused as well, so the last
  // component is not followed either.
  direct->components = {"file"};
  EXPECT_EQ(open_inside(*direct, O_RDONLY).error(), "path must be inside the folder");
}

}  // namespace
}  // namespace vorn::testing
