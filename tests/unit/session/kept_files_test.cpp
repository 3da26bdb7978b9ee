// What the program keeps for conversations (stopped turns, instructions,
// usage) is the person's own: another account can neither plant it nor have
// it written where that account can reach. The program runs as an ordinary
// user here; "another account" is root, which plants its files first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json.hpp"
#include "session/conversation_usage.hpp"
#include "session/instructions_file.hpp"
#include "session/stopped_turn.hpp"
#include "support/ordinary_user.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::kOrdinaryUser;

constexpr const char* kConversation = "5f0c9a2e-1111-4222-8333-944455556666";

// The mode bits of a file or folder (never through a link), or -1 when it isn't there.
int mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

void own_by(const fs::path& path, uid_t uid, fs::perms mode) {
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
  fs::permissions(path, mode);
}

// Whatever the person's program makes of the cache folder, as the person.
Json use_cache(const fs::path& cache) {
  const std::string seen = testing::as_ordinary_user([&] {
    Json out = Json::object();
    const StoppedTurnStore store(cache / kStoppedTurnsDir);
    auto found = store.find(kConversation);
    out["found"] = found ? Json(found->text) : Json(nullptr);
    ConversationUsageBook book(cache / kConversationUsageFile);
    auto totals = book.known_totals(AgentKind::claude, kConversation);
    out["usage"] = totals ? Json(totals->input_tokens) : Json(nullptr);
    auto instructions = write_instructions_file(cache, "Be brief.");
    out["instructions"] = instructions ? Json(mode_of(instructions->path()->parent_path())) : Json(instructions.error());
    if (instructions) instructions->release();
    store.keep(kConversation, StoppedTurn{"m", "ours", 10});
    book.keep(AgentKind::claude, kConversation, ConversationTotals{7, 1, 0.5});
    return json_compact(out);
  });
  auto parsed = parse_json(seen);
  EXPECT_TRUE(parsed) << seen;
  return parsed.value_or(Json::object());
}

class KeptFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::can_act_as_ordinary_user()) GTEST_SKIP() << "needs root to act as an ordinary user";
    fs::permissions(scratch.path(), fs::perms(0755));
    fs::create_directories(home);
    own_by(home, kOrdinaryUser, fs::perms(0755));
  }

  // Root's planted folders and files, open to the person.
  void plant_inside() {
    fs::create_directories(cache / kStoppedTurnsDir);
    fs::permissions(cache / kStoppedTurnsDir, fs::perms(0777));
    testing::write_bytes(cache / kStoppedTurnsDir / (std::string(kConversation) + ".json"),
                         R"({"message_id":"m","text":"PLANTED","transcript_bytes":10})");
    fs::permissions(cache / kStoppedTurnsDir / (std::string(kConversation) + ".json"), fs::perms(0666));
    fs::create_directories(cache / "instructions");
    fs::permissions(cache / "instructions", fs::perms(0777));
    testing::write_bytes(cache / kConversationUsageFile,
                         R"({"conversations":{"claude:5f0c9a2e-1111-4222-8333-944455556666":)"
                         R"({"input_tokens":999,"output_tokens":1,"cost_usd":1,"known":true,"used":1}}})");
    fs::permissions(cache / kConversationUsageFile, fs::perms(0666));
  }

  std::string planted_text() const {
    return testing::read_bytes(cache / kStoppedTurnsDir / (std::string(kConversation) + ".json"));
  }

  testing::TempDir scratch;
  const fs::path home = scratch.path() / "home";  // the person's
  const fs::path cache = home / "cache";
};

TEST_F(KeptFilesTest, AFreshCacheFolderIsMadeTheirsAloneAndWhatIsKeptReadsBack) {
  EXPECT_EQ(use_cache(cache), Json({{"found", nullptr}, {"usage", nullptr}, {"instructions", 0700}}));
  for (const fs::path& folder : {cache, cache / kStoppedTurnsDir, cache / "instructions"})
    EXPECT_EQ(mode_of(folder), 0700) << folder;
  EXPECT_EQ(mode_of(cache / kStoppedTurnsDir / (std::string(kConversation) + ".json")), 0600);
  EXPECT_EQ(mode_of(cache / kConversationUsageFile), 0600);
  const Json again = use_cache(cache);
  EXPECT_EQ(again["found"], "ours");
  EXPECT_EQ(again["usage"], 7);
}

// Another account's folders, or folders it may write in, hold nothing the
// person's program reads or writes, and say why.
TEST_F(KeptFilesTest, FoldersAnotherAccountOwnsOrMayWriteInAreRefused) {
  struct Case {
    std::string name;
    bool cache_theirs;  // else the person's, with root's folders planted inside
    fs::perms cache_mode;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"the cache folder is another account's, open to all", true, fs::perms(0777), "belongs to another account"},
      {"the folders in the person's cache folder are another account's", false, fs::perms(0700),
       "instructions belongs to another account"},
      {"the person's cache folder is open to others", false, fs::perms(0777), "other accounts may write in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache);
    fs::create_directories(cache);
    plant_inside();
    own_by(cache, c.cache_theirs ? 0 : kOrdinaryUser, c.cache_mode);

    const Json seen = use_cache(cache);
    EXPECT_EQ(seen["found"], nullptr) << "a planted file was shown as the agent's";
    EXPECT_EQ(seen["usage"], nullptr) << "planted totals were taken";
    ASSERT_TRUE(seen["instructions"].is_string()) << seen;
    EXPECT_NE(seen["instructions"].get<std::string>().find(c.refusal), std::string::npos) << seen["instructions"];
    EXPECT_TRUE(fs::is_empty(cache / "instructions"));
    EXPECT_NE(planted_text().find("PLANTED"), std::string::npos) << "written where another account reaches";
    for (const auto& entry : fs::directory_iterator(cache / kStoppedTurnsDir))
      EXPECT_EQ(entry.path().filename(), std::string(kConversation) + ".json");
  }
}

// A planted file in a folder of the person's own is not shown either.
TEST_F(KeptFilesTest, AFileOfAnotherAccountIsNotShownAsTheAgents) {
  fs::create_directories(cache / kStoppedTurnsDir);
  testing::write_bytes(cache / kStoppedTurnsDir / (std::string(kConversation) + ".json"),
                       R"({"message_id":"m","text":"PLANTED","transcript_bytes":10})");
  own_by(cache, kOrdinaryUser, fs::perms(0700));
  own_by(cache / kStoppedTurnsDir, kOrdinaryUser, fs::perms(0700));
  const std::string found = testing::as_ordinary_user([&] {
    auto kept = StoppedTurnStore(cache / kStoppedTurnsDir).find(kConversation);
    return kept ? kept->text : std::string("none");
  });
  EXPECT_EQ(found, "none");
}

}  // namespace
}  // namespace vorn
