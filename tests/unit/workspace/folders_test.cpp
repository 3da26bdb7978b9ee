/*
 * Tests the folder commands of the workspace dispatcher: picking through a fake dialog, listing,
 * forgetting, and the refusals along the way. FoldersTest puts FakeDialogs into the app before the
 * base fixture sets up, then empties the folder list, so each test starts with no folders. Each
 * pick queues exactly one dialog answer and then calls folder_pick. Results are checked in memory
 * and also by reloading the settings file, so a missing or stale write shows up.
 */
#include <cstdlib>

#include "platform/dialogs.hpp"
#include "settings/settings.hpp"
#include "workspace/folders.hpp"
#include "workspace_fixture.hpp"

namespace vorn::testing {
namespace {

// Answers each pick with the next queued answer; records the titles it was shown.
class FakeDialogs final : public Dialogs {
 public:
  // Consumed front first, one per pick_folder call; every pick must queue its answer beforehand.
  std::vector<std::optional<fs::path>> answers;
  // Titles in the order shown, so a test can prove the dialog opened, or never opened.
  std::vector<std::string> titles;
  std::optional<fs::path> pick_folder(const std::string& title) override {
    titles.push_back(title);
    auto next = answers.front();
    answers.erase(answers.begin());
    return next;
  }
  std::optional<fs::path> save_file(const std::string&, const std::string&) override { return std::nullopt; }
};

class FakePreview final : public PreviewServer {
 public:
  // Counts unblock calls, so the forget test can check the preview was stopped exactly once.
  int unblocked = 0;
  void unblock() override { ++unblocked; }
};

class FoldersTest : public WorkspaceTest {
 protected:
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  void SetUp() override {
    // Assigned before the base SetUp so the dispatcher built there gets the fake.
    app.dialogs = dialogs;
    WorkspaceTest::SetUp();
    st->settings.value.folders.clear();
  }
  // A nullopt answer stands for the user cancelling the dialog.
  CommandResult pick(std::optional<fs::path> answer) {
    dialogs->answers.push_back(std::move(answer));
    return call("folder_pick", Json::object());
  }
  // Reads from disk, so assertions see what was written, not the in-memory copy.
  Settings saved() { return load_settings(st->settings_path); }
};

TEST_F(FoldersTest, PickAddsOnceThroughLinksAndSavesEachTime) {
  fs::create_directories(work / "app");
  // The link sits outside work, so the stored path must be the resolved target to equal work/app.
  fs::create_directory_symlink(work / "app", root.path() / "link");

  auto first = pick(root.path() / "link");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(dialogs->titles, std::vector<std::string>{"Choose a working folder"});
  EXPECT_EQ((*first)["path"], (work / "app").string());
  EXPECT_EQ((*first)["name"], "app");
  // Only the id's length is fixed, so the test checks that rather than a value.
  EXPECT_EQ((*first)["id"].get<std::string>().size(), 36u);
  // Key order is part of the answer: first id, then path, last name.
  EXPECT_EQ(std::vector<std::string>({"id", "path", "name"}),
            std::vector<std::string>({first->begin().key(), std::next(first->begin()).key(), std::prev(first->end()).key()}));

  // Deleting the file first proves the duplicate pick still writes the settings.
  fs::remove(st->settings_path);
  auto again = pick(work / "app");
  ASSERT_TRUE(again.has_value());
  // The same resolved folder gives back the existing entry, id included, instead of a second one.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(saved().folders.size(), 1u);  // written again although nothing changed

  auto list = call("folders_list", Json::object());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, Json::array({*first}));
}

TEST_F(FoldersTest, PickCancelledOrRefused) {
  write_bytes(work / "file.txt", "x");
  // A cancelled dialog answers null, not an error.
  EXPECT_EQ(pick(std::nullopt), Json(nullptr));
  EXPECT_EQ(error_of(pick(work / "missing")), "that folder can't be opened");
  EXPECT_EQ(error_of(pick(work / "file.txt")), "choose a folder");
  EXPECT_EQ(error_of(pick(fs::path("relative/x"))), "that folder can't be used");
  EXPECT_EQ(error_of(pick(fs::path("/"))), "choose a project folder, not your whole home folder or a system folder");
  EXPECT_EQ(error_of(pick(fs::path("/usr/share"))),
            "choose a project folder, not your whole home folder or a system folder");
  // Git's records, however they are reached, but not a folder whose name only looks like them.
  fs::create_directories(work / "app" / ".git" / "objects");
  fs::create_directory_symlink(work / "app" / ".git", root.path() / "records");
  // Three routes to the same records: the folder, a folder inside it, and a link to it from
  // outside work.
  for (const fs::path& records : {work / "app" / ".git", work / "app" / ".git" / "objects", root.path() / "records"})
    EXPECT_EQ(error_of(pick(records)),
              "a .git folder holds git's own records of a project: choose the project folder that contains it")
        << records;
  // None of the refused picks added a folder or created the settings file.
  EXPECT_TRUE(st->settings.value.folders.empty());
  EXPECT_FALSE(fs::exists(st->settings_path));
  fs::create_directories(work / "site.git");
  // site.git only ends like a git folder, so it is accepted.
  EXPECT_TRUE(pick(work / "site.git").has_value());

  // With no dialog service the command still answers, with an error.
  app.dialogs = nullptr;
  make_dispatcher();
  EXPECT_EQ(error_of(call("folder_pick", Json::object())), "the folder picker closed");
}

TEST(TooBroadFolder, HomeRootAndSystemFolders) {
  // Home is passed in, so the cases do not depend on the machine running them.
  const std::optional<fs::path> home = fs::path("/home/ann");
  struct Case {
    const char* path;
    bool refused;
  };
  // /home/bob passes though ann's home is refused; /USR/local shows the match ignores case; /usrx
  // shows a prefix must end on a whole folder name.
  const Case cases[] = {
      {"/", true},           {"/home", true},         {"/home/ann", true},     {"/home/ann/code", false},
      {"/home/bob", false},  {"/usr", true},          {"/USR/local", true},    {"/usrx", false},
      {"/var/www/site", true}, {"/etc", true},        {"/private/etc/x", true}, {"/srv/site", false},
      {"/opt/Applications/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto refused = too_broad_folder(c.path, home);
    EXPECT_EQ(refused.has_value(), c.refused);
    if (refused) {
      EXPECT_EQ(*refused, "choose a project folder, not your whole home folder or a system folder");
    }
  }
  // With no known home, the home folder itself is no longer refused.
  EXPECT_FALSE(too_broad_folder("/home/ann", std::nullopt).has_value());
}

TEST_F(FoldersTest, ForgetRemovesEveryEntryWithTheIdAndStopsItsPreview) {
  // Two entries share id a, so forgetting must remove both.
  st->settings.value.folders = {Folder{"a", "/x/a", "a"}, Folder{"b", "/x/b", "b"}, Folder{"a", "/x/c", "c"}};
  auto preview = std::make_shared<FakePreview>();
  st->previews.servers["a"] = preview;

  EXPECT_EQ(call("folder_forget", {{"folderId", "a"}}), Json(nullptr));
  EXPECT_EQ(preview->unblocked, 1);
  // The forgotten folder's server is both unblocked and dropped from the map.
  EXPECT_TRUE(st->previews.servers.empty());
  EXPECT_EQ(saved().folders, (std::vector<Folder>{Folder{"b", "/x/b", "b"}}));

  fs::remove(st->settings_path);
  // An unknown id is no error and still rewrites the settings file.
  EXPECT_EQ(call("folder_forget", {{"folderId", "unknown"}}), Json(nullptr));
  EXPECT_EQ(saved().folders.size(), 1u);
  // Once forgotten, other commands refuse the id.
  EXPECT_EQ(error_of(call("fs_read", {{"folderId", "a"}, {"path", ""}})), "that folder isn't in your list");
}

TEST_F(FoldersTest, AFailedSaveAnswersTheSystemTextAndKeepsTheChangeInMemory) {
  fs::create_directories(work / "app");
  write_bytes(root.path() / "blocker", "a file where the settings folder should be");
  // A regular file where the settings folder should be makes the write fail with the system's
  // text.
  st->settings_path = root.path() / "blocker" / "settings.json";
  auto r = pick(work / "app");
  EXPECT_NE(error_of(r).find("os error"), std::string::npos);
  // The pick is kept in memory even though saving it failed.
  EXPECT_EQ(st->settings.value.folders.size(), 1u);
}

TEST_F(FoldersTest, OnlyTheMainWindowMayCall) {
  // The third argument is the calling window's label.
  for (const char* command : {"folders_list", "folder_pick"})
    EXPECT_EQ(error_of(call(command, Json::object(), "preview")), "not allowed from this window");
  EXPECT_EQ(error_of(call("folder_forget", {{"folderId", "a"}}, "preview")), "not allowed from this window");
  // The refusal comes before any dialog opens.
  EXPECT_TRUE(dialogs->titles.empty());
}

}  // namespace
}  // namespace vorn::testing
