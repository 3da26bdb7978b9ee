/*
 * Checks resolve_inside_folder, which turns a name typed against a folder into a canonical path or
 * an error text. Each test builds a fresh tree under the temp directory in SetUp: the folder, a
 * sibling whose name extends the folder's, an outside folder, and links leading in, out and
 * sideways. Together the tests fix the order of decisions. The text itself is judged first, even
 * when the folder is gone. Then comes the folder's existence, then a missing file, and then links
 * that resolve outside.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/folder_guard.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Every refusal must carry this exact text, so each refusal path shares one message.
constexpr const char* outside = "path must be inside the folder";

// root/folder   the working folder: sub/file.txt, a.txt and links
// root/folder2  a sibling whose name extends the folder's
// root/outside  secret.txt
class FolderGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the root unique per run and per test, so parallel runs
    // never share or delete each other's trees.
    root = fs::temp_directory_path() /
           ("vorn-guard-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // This clears leftovers from an earlier run that died before TearDown, because creating a link
    // fails when its name already exists.
    fs::remove_all(root);
    fs::create_directories(root / "folder" / "sub");
    fs::create_directories(root / "folder2");
    fs::create_directories(root / "outside");
    touch(root / "folder" / "a.txt");
    touch(root / "folder" / "sub" / "file.txt");
    touch(root / "folder2" / "b.txt");
    touch(root / "outside" / "secret.txt");
    // Link targets are relative to the link's own directory. link_in stays inside, link_out and
    // secret_link reach root/outside, and link_sibling reaches folder2.
    fs::create_directory_symlink("sub", root / "folder" / "link_in");
    fs::create_directory_symlink("../outside", root / "folder" / "link_out");
    fs::create_directory_symlink("../folder2", root / "folder" / "link_sibling");
    fs::create_symlink("../outside/secret.txt", root / "folder" / "secret_link");
    fs::create_directory_symlink("folder", root / "folder_alias");
    // Expectations are built from the canonical folder because the temp directory itself may be
    // reached through a link.
    folder = fs::canonical(root / "folder");
  }
  void TearDown() override { fs::remove_all(root); }

  static void touch(const fs::path& path) { std::ofstream(path) << "x"; }

  fs::path root, folder;
};

TEST_F(FolderGuard, NamesInsideTheFolderResolveToCanonicalPaths) {
  // Each pair holds the typed text and the expected path under the canonical folder, and an empty
  // expectation means the folder itself. Backslashes act as separators and surrounding whitespace
  // is trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {".", ""},
      {"./", ""},
      {"a.txt", "a.txt"},
      {"sub/file.txt", "sub/file.txt"},
      {"sub\\file.txt", "sub/file.txt"},
      {"sub//./file.txt", "sub/file.txt"},
      {"sub/", "sub"},
      {"  a.txt \t\n", "a.txt"},
      {"\xe3\x80\x80" "a.txt" "\xc2\xa0", "a.txt"},  // ideographic and no-break spaces
      {"link_in/file.txt", "sub/file.txt"},
  };
  for (const auto& [relative, expected] : cases) {
    auto resolved = resolve_inside_folder(root / "folder", relative);
    ASSERT_TRUE(resolved.has_value()) << relative << ": " << resolved.error();
    EXPECT_EQ(*resolved, expected.empty() ? folder : folder / expected) << relative;
  }
  // A folder reached through a link resolves to its real place.
  EXPECT_EQ(resolve_inside_folder(root / "folder_alias", "a.txt"), folder / "a.txt");
}

TEST_F(FolderGuard, TextsThatCouldLeaveAreRefusedBeforeTheDiskIsTouched) {
  const std::string cases[] = {
      "..",
      "../outside/secret.txt",
      "sub/../a.txt",  // would lead back inside, still refused
      "sub\\..\\a.txt",
      "/etc/passwd",
      " /etc/passwd",
      "\\windows",
      "\\\\server\\share\\x",
      "//server/share/x",
      "C:\\x",
      "C:x",
      "c:/x",
      std::string("a\0b", 3),
  };
  // The folder is gone, and still the text decides first.
  fs::remove_all(root / "folder");
  // The folder is removed first, which proves these refusals come from the text alone: a disk
  // check would report the folder as missing rather than give the outside message.
  for (const auto& relative : cases) {
    auto resolved = resolve_inside_folder(root / "folder", relative);
    ASSERT_FALSE(resolved.has_value()) << relative;
    EXPECT_EQ(resolved.error(), outside) << relative;
  }
}

TEST_F(FolderGuard, LinksLeadingOutsideAreRefused) {
  // Each name is lexically harmless, so only resolving the links on disk shows that they land in
  // root/outside or folder2. folder2 shows that a prefix comparison of path strings would not be
  // enough.
  for (const char* relative : {"link_out", "link_out/secret.txt", "secret_link", "link_sibling",
                               "link_sibling/b.txt"}) {
    auto resolved = resolve_inside_folder(folder, relative);
    ASSERT_FALSE(resolved.has_value()) << relative;
    EXPECT_EQ(resolved.error(), outside) << relative;
  }
}

TEST_F(FolderGuard, MissingFolderComesBeforeMissingFile) {
  auto missing_file = resolve_inside_folder(folder, "nope.txt");
  ASSERT_FALSE(missing_file.has_value());
  EXPECT_EQ(missing_file.error(), "no such file");

  // The link leads outside but the file behind it is missing, and the missing file is what gets
  // reported.
  auto missing_in_link = resolve_inside_folder(folder, "link_out/nope.txt");
  ASSERT_FALSE(missing_in_link.has_value());
  EXPECT_EQ(missing_in_link.error(), "no such file");

  // The rename keeps the tree but frees the folder's path, so the canonical path the test holds
  // now points nowhere.
  fs::rename(folder, root / "moved");
  for (const char* relative : {"", "a.txt", "nope.txt"}) {
    auto gone = resolve_inside_folder(folder, relative);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "the folder is no longer there") << relative;
  }
  // An empty folder path is reported the same way as a folder that has vanished.
  auto empty = resolve_inside_folder("", "a.txt");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "the folder is no longer there");
}

}  // namespace
}  // namespace vorn
