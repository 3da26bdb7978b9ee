// Hardened git reads against real git in temporary repositories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>

#include "session/gitsafe.hpp"
#include "session_fixture.hpp"

namespace vorn::testing {
namespace {

// Each test gets its own temporary root with an empty repo folder. TearDown passes an error_code
// so that a failed removal does not throw.
class GitsafeTest : public ::testing::Test {
 protected:
  fs::path root = make_temp_dir("vorn-git");
  fs::path repo = root / "repo";

  void SetUp() override { fs::create_directories(repo); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Runs real git through the shell inside repo with a throwaway identity and discards its output.
  // Any non-zero exit fails the test and reports the full command line.
  void git(const std::string& args) {
    const std::string line =
        "cd '" + repo.string() + "' && git -c user.name=t -c user.email=t@t " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  // init comes first so that add and commit have a repository. Running init again on an existing
  // repository leaves its history in place.
  void commit_all() {
    git("init -q");
    git("add -A");
    git("commit -qm base");
  }

  // A script that leaves a marker file when something runs it.
  fs::path marker_script(const std::string& name) {
    // The script touches "<name>.ran" under root when it runs. owner_all makes it executable, so
    // git can start it.
    const fs::path script = root / (name + ".sh");
    write_text(script, "#!/bin/sh\ntouch '" + (root / (name + ".ran")).string() + "'\nexit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  // Only true once something has run the marker script of that name.
  bool ran(const std::string& name) { return fs::exists(root / (name + ".ran")); }

  // Runs git through the hardened command; gives its exit code.
  std::optional<int> run_safe(std::vector<std::string> args) {
    // gitsafe_command(repo) supplies the program and the hardening; the test's arguments are
    // appended after them. stdout is discarded. The result is nullopt when spawn fails, otherwise
    // the exit code from wait().
    auto command = gitsafe_command(repo);
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.stdout_mode = StdioMode::null;
    auto child = Process::spawn(command);
    if (!child) return std::nullopt;
    return child->wait();
  }
};

// One of each kind of change is set up against a single committed base, and each gets a diff or
// none.
TEST_F(GitsafeTest, ChangedAddedDeletedAndBinaryFiles) {
  write_text(repo / "changed.txt", "one\ntwo\nthree\n");
  write_text(repo / "deleted.txt", "gone 1\ngone 2\n");
  write_text(repo / "same.txt", "same\n");
  write_text(repo / "was_binary.dat", std::string("bin\0ary\n", 8));
  write_text(repo / "src/nested.txt", "a\n");
  commit_all();
  write_text(repo / "changed.txt", "one\n2\nthree\n");
  fs::remove(repo / "deleted.txt");
  write_text(repo / "added.txt", "new\n");
  write_text(repo / "empty.txt", "");
  write_text(repo / "binary.bin", std::string("\0\1\2", 3));
  write_text(repo / "was_binary.dat", "text now\n");
  write_text(repo / "src/nested.txt", "b\n");

  // changed, deleted and added text files get unified diffs. The empty file, the new binary file
  // and the unchanged same.txt get none. kept.txt already carries a diff, which is passed through.
  // The path that climbs out of the repository gets none.
  std::vector<FileChange> files{
      {"changed.txt", ChangeKind::update, std::nullopt},   {"deleted.txt", ChangeKind::remove, std::nullopt},
      {"added.txt", ChangeKind::add, std::nullopt},         {"empty.txt", ChangeKind::add, std::nullopt},
      {"binary.bin", ChangeKind::add, std::nullopt},        {"was_binary.dat", ChangeKind::update, std::nullopt},
      {"same.txt", ChangeKind::update, std::nullopt},       {"src\\nested.txt", ChangeKind::update, std::nullopt},
      {"kept.txt", ChangeKind::update, std::string("given")}, {"../outside.txt", ChangeKind::update, std::nullopt},
  };
  // There is one result per input, in input order, with path and change copied through.
  const auto out = gitsafe_batch_task(repo, files);
  ASSERT_EQ(out.size(), files.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].path, files[i].path);
    EXPECT_EQ(out[i].change, files[i].change);
  }
  // The diff holds only --- and +++ headers and hunks; there is no "diff --git" line. All three
  // lines appear as context or change in the single hunk.
  EXPECT_EQ(out[0].diff, "--- a/changed.txt\n+++ b/changed.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n");
  // A deleted file keeps "a/" and "b/" headers, and its new side is empty (+0,0).
  EXPECT_EQ(out[1].diff, "--- a/deleted.txt\n+++ b/deleted.txt\n@@ -1,2 +0,0 @@\n-gone 1\n-gone 2\n");
  // An added file is diffed against /dev/null with an empty old side (-0,0).
  EXPECT_EQ(out[2].diff, "--- /dev/null\n+++ b/added.txt\n@@ -0,0 +1,1 @@\n+new\n");
  EXPECT_EQ(out[3].diff, std::nullopt);
  EXPECT_EQ(out[4].diff, std::nullopt);
  // Binary only in HEAD: the current text shows as added.
  EXPECT_EQ(out[5].diff, "--- /dev/null\n+++ b/was_binary.dat\n@@ -0,0 +1,1 @@\n+text now\n");
  EXPECT_EQ(out[6].diff, std::nullopt);
  // The backslash path is read as src/nested.txt, yet the headers keep the path exactly as it was
  // given.
  EXPECT_EQ(out[7].diff, "--- a/src\\nested.txt\n+++ b/src\\nested.txt\n@@ -1,1 +1,1 @@\n-a\n+b\n");
  EXPECT_EQ(out[8].diff, "given");
  EXPECT_EQ(out[9].diff, std::nullopt);
}

// The hook, fsmonitor and external diff are all set inside the repository, where plain git would
// pick them up.
TEST_F(GitsafeTest, ARepositoryCannotMakeGitRunItsHookExternalDiffOrFsmonitor) {
  write_text(repo / "a.txt", "one\n");
  commit_all();
  const fs::path hook = marker_script("hook");
  fs::create_directories(repo / ".git/hooks");
  fs::copy_file(hook, repo / ".git/hooks/pre-commit", fs::copy_options::overwrite_existing);
  fs::permissions(repo / ".git/hooks/pre-commit", fs::perms::owner_all);
  git("config core.fsmonitor '" + marker_script("fsmonitor").string() + "'");
  git("config diff.external '" + marker_script("extdiff").string() + "'");
  write_text(repo / "a.txt", "two\n");

  // status must succeed even though the repository sets fsmonitor.
  EXPECT_EQ(run_safe({"status"}), 0);
  // The emptied external diff makes "git diff" give up rather than run the repository's program.
  EXPECT_TRUE(run_safe({"diff"}).has_value());
  // The identity is passed as -c here because the hardened command is built without the git()
  // helper.
  EXPECT_EQ(run_safe({"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qam", "hardened"}), 0);
  // The commit above went through, so the working text now matches HEAD and no diff is given.
  EXPECT_EQ(gitsafe_batch_task(repo, {{"a.txt", ChangeKind::update, std::nullopt}})[0].diff,
            std::nullopt);  // committed above: the same text as HEAD
  EXPECT_FALSE(ran("hook"));
  EXPECT_FALSE(ran("fsmonitor"));
  EXPECT_FALSE(ran("extdiff"));

  // The same repository makes plain git run all three, so the markers do prove something.
  write_text(repo / "a.txt", "three\n");
  // Plain git runs on the same, unchanged repository.
  git("status");
  git("diff");
  git("commit -qam plain");
  EXPECT_TRUE(ran("hook"));
  EXPECT_TRUE(ran("fsmonitor"));
  EXPECT_TRUE(ran("extdiff"));
}

// For plain git these variables would point at empty objects, a missing git dir and partial-clone
// config. The batch still reads the real repository.
TEST_F(GitsafeTest, OutsideGitVariablesDoNotChangeWhatIsRead) {
  write_text(repo / "a.txt", "one\n");
  commit_all();
  write_text(repo / "a.txt", "two\n");
  const fs::path empty_objects = root / "objects";
  fs::create_directories(empty_objects);
  // Objects from elsewhere, and configuration that marks the repository as a partial clone.
  ::setenv("GIT_OBJECT_DIRECTORY", empty_objects.c_str(), 1);
  ::setenv("GIT_DIR", (root / "nowhere").c_str(), 1);
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  ::setenv("GIT_CONFIG_KEY_0", "extensions.partialClone", 1);
  ::setenv("GIT_CONFIG_VALUE_0", "origin", 1);
  const auto out = gitsafe_batch_task(repo, {{"a.txt", ChangeKind::update, std::nullopt}});
  // The variables are removed right after the call, so the rest of this test binary runs without
  // them.
  for (const char* name : {"GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"})
    ::unsetenv(name);
  // The "-one" line proves the committed text was read from the repository's own objects.
  EXPECT_EQ(out[0].diff, "--- a/a.txt\n+++ b/a.txt\n@@ -1,1 +1,1 @@\n-one\n+two\n");
}

// Each of the three settings marks the repository as a partial clone. Then HEAD is not read, and
// the current text shows as added.
TEST_F(GitsafeTest, PartialClonesAreNotRead) {
  for (const char* setting : {"extensions.partialClone origin", "remote.origin.promisor true",
                              "remote.mirror.partialclonefilter blob:none"}) {
    SCOPED_TRACE(setting);
    // The repository is rebuilt for each setting, so only one of the three settings is present at
    // a time.
    fs::remove_all(repo);
    fs::create_directories(repo);
    write_text(repo / "a.txt", "one\n");
    commit_all();
    git(std::string("config ") + setting);
    write_text(repo / "a.txt", "two\n");
    EXPECT_EQ(gitsafe_batch_task(repo, {{"a.txt", ChangeKind::update, std::nullopt}})[0].diff,
              "--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1,1 @@\n+two\n");
  }
}

// The folder was never initialised, so there is no HEAD and the current text shows as added.
TEST_F(GitsafeTest, AFolderThatIsNoRepositoryShowsTheCurrentText) {
  write_text(repo / "a.txt", "one\n");
  EXPECT_EQ(gitsafe_batch_task(repo, {{"a.txt", ChangeKind::update, std::nullopt}})[0].diff,
            "--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1,1 @@\n+one\n");
}

// Yes needs exit 0 and more than a line feed of output. An unset key makes git config --get fail,
// which gives no as well.
TEST_F(GitsafeTest, RunAnswersYesOnlyForASettingWithAValue) {
  git("init -q");
  git("config vorn.set value");
  git("config vorn.blank ''");
  EXPECT_TRUE(gitsafe_run(repo, "config", "--get", "vorn.set"));
  EXPECT_FALSE(gitsafe_run(repo, "config", "--get", "vorn.blank"));  // exit 0, only a line feed
  EXPECT_FALSE(gitsafe_run(repo, "config", "--get", "vorn.unset"));
}

// A FIFO among the changed files is not opened to wait for a writer, and a
// file larger than the committed-text cap is not read whole: neither gets a diff.
TEST_F(GitsafeTest, AFifoOrAHugeFileGetsNoDiffAndNoWait) {
  // big.txt is committed small, then rewritten to one byte over kGitsafeBlobCap.
  write_text(repo / "big.txt", "x\n");
  commit_all();
  ASSERT_EQ(::mkfifo((repo / "pipe.txt").c_str(), 0600), 0);
  write_text(repo / "big.txt", std::string(kGitsafeBlobCap + 1, 'y'));
  // The batch runs on its own thread so that a stuck open() on the FIFO shows up as a timeout.
  auto batch = std::async(std::launch::async, [&] {
    return gitsafe_batch_task(repo, {{"pipe.txt", ChangeKind::add, std::nullopt},
                                     {"big.txt", ChangeKind::update, std::nullopt}});
  });
  // The future's destructor would block on the stuck thread, so the binary is ended with _Exit
  // instead.
  if (batch.wait_for(60s) != std::future_status::ready) {
    std::fputs("gitsafe_batch_task did not return\n", stderr);
    std::_Exit(1);
  }
  const auto files = batch.get();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].diff, std::nullopt);
  EXPECT_EQ(files[1].diff, std::nullopt);
}

// More output than is kept (here 1.6 MB of matching settings) is still read
// to its end, so git can exit and be waited for.
TEST_F(GitsafeTest, RunWaitsOutAnswerLongerThanItKeeps) {
  // 60000 remote sections each give one matching line, which adds up to about 1.6 MB of output.
  git("init -q");
  {
    std::ofstream config(repo / ".git" / "config", std::ios::app);
    for (int i = 0; i < 60000; ++i) config << "[remote \"r" << i << "\"]\n\tpromisor = true\n";
  }
  auto asked = std::async(std::launch::async, [&] {
    return gitsafe_run(repo, "config", "--get-regexp", "^remote\\..*\\.(promisor|partialclonefilter)$");
  });
  if (asked.wait_for(60s) != std::future_status::ready) {
    // The stuck call cannot be joined: end the test binary with the failure.
    std::fputs("gitsafe_run did not return\n", stderr);
    std::_Exit(1);
  }
  // The output is non-empty and git exited 0, so the answer is yes.
  EXPECT_TRUE(asked.get());
}

// Codex's sandbox, killed mid-command, leaves an empty ".git" behind: no repository.
TEST_F(GitsafeTest, OnlyARealDotGitIsARepositoryOfItsOwn) {
  // Each case builds its own temporary folder. A .git directory counts only when it has HEAD. A
  // .git file counts only when it holds a "gitdir:" line; an empty file or other text does not.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool repository;
  };
  const std::vector<Case> cases{
      {"nothing", [](const fs::path&) {}, false},
      {"an empty folder", [](const fs::path& f) { fs::create_directory(f / ".git"); }, false},
      {"a folder without HEAD", [](const fs::path& f) { write_text(f / ".git" / "config", "[core]\n"); }, false},
      {"a folder with HEAD", [](const fs::path& f) { write_text(f / ".git" / "HEAD", "ref: refs/heads/main\n"); }, true},
      {"a file naming one", [](const fs::path& f) { write_text(f / ".git", "gitdir: ../main/.git/worktrees/w\n"); }, true},
      {"an empty file", [](const fs::path& f) { write_text(f / ".git", ""); }, false},
      {"a file of something else", [](const fs::path& f) { write_text(f / ".git", "not a repository\n"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = make_temp_dir("vorn-dotgit");
    c.make(folder);
    EXPECT_EQ(has_own_repository(folder), c.repository);
    fs::remove_all(folder);
  }
  // A folder made by real git init must count as well.
  git("init -q");
  EXPECT_TRUE(has_own_repository(repo));
}

}  // namespace
}  // namespace vorn::testing
