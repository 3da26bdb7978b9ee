// Turning what agents report into the turn's own usage and readable errors, and
// the conversations' totals kept between runs.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "session/adapters/codex_adapter.hpp"
#include "session/conversation_usage.hpp"
#include "session/turn_usage.hpp"
#include "support/temp_dir.hpp"

namespace vorn {
namespace {

TEST(TurnUsage, TotalsBecomeTheTurnsOwnPerAgentOrAreSaidToBeUnknown) {
  using Totals = std::optional<ConversationTotals>;
  const std::string codex_unknown =
      "This turn's token use isn't known: Codex counts the whole conversation, which has used 450 tokens in and 75 "
      "out so far.";
  struct Case {
    const char* name;
    AgentKind agent;
    Totals before;
    ev::Usage reported;
    std::optional<ev::Usage> own;
    std::optional<std::string> notice;
    Totals after;
  };
  // Codex reports running conversation totals, so the turn's share is the difference: 600 in and
  // 100 out after 300 and 50 gives 300 and 50. With no earlier totals, or earlier totals larger
  // than the report, no difference is trusted, so usage is unknown with a notice, yet the report
  // still becomes the new totals.
  const Case cases[] = {
      {"codex first turn", AgentKind::codex, ConversationTotals{}, {300, 50, std::nullopt}, ev::Usage{300, 50, {}},
       std::nullopt, ConversationTotals{300, 50, 0}},
      {"codex continued", AgentKind::codex, ConversationTotals{300, 50, 0}, {600, 100, std::nullopt},
       ev::Usage{300, 50, {}}, std::nullopt, ConversationTotals{600, 100, 0}},
      {"codex after a turn that never reported", AgentKind::codex, std::nullopt, {450, 75, std::nullopt},
       std::nullopt, codex_unknown, ConversationTotals{450, 75, 0}},
      {"codex totals that shrank are no turn's", AgentKind::codex, ConversationTotals{900, 150, 0},
       {450, 75, std::nullopt}, std::nullopt, codex_unknown, ConversationTotals{450, 75, 0}},
      {"claude cost is the conversation's, tokens the turn's", AgentKind::claude, ConversationTotals{0, 0, 0.011},
       {900, 150, 0.0176}, ev::Usage{900, 150, 0.0176 - 0.011}, std::nullopt, ConversationTotals{0, 0, 0.0176}},
      {"claude continued without a record", AgentKind::claude, std::nullopt, {300, 40, 0.0044},
       ev::Usage{300, 40, std::nullopt},
       "This turn's cost isn't known: Claude Code counts the whole conversation, which has cost $0.0044 so far.",
       ConversationTotals{0, 0, 0.0044}},
      {"claude without a cost keeps the totals", AgentKind::claude, ConversationTotals{0, 0, 0.5},
       {1, 2, std::nullopt}, ev::Usage{1, 2, std::nullopt}, std::nullopt, std::nullopt},
      {"opencode counts per turn already", AgentKind::opencode, std::nullopt, {300, 50, 0.25},
       ev::Usage{300, 50, 0.25}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TurnUsage own = turn_usage(c.agent, c.reported, c.before);
    ASSERT_EQ(own.usage.has_value(), c.own.has_value());
    if (own.usage) {
      EXPECT_EQ(own.usage->input_tokens, c.own->input_tokens);
      EXPECT_EQ(own.usage->output_tokens, c.own->output_tokens);
      ASSERT_EQ(own.usage->cost_usd.has_value(), c.own->cost_usd.has_value());
      if (own.usage->cost_usd) {
        // EXPECT_DOUBLE_EQ because 0.0176 - 0.011 is not exact in binary floating point.
        EXPECT_DOUBLE_EQ(*own.usage->cost_usd, *c.own->cost_usd);
      }
    }
    EXPECT_EQ(own.notice, c.notice);
    EXPECT_EQ(own.totals, c.after);
  }
}

TEST(ConversationUsageBook, KeepsTotalsPerConversationAcrossRestarts) {
  testing::TempDir dir;
  // The cache folder does not exist yet; the first keep creates it.
  const auto file = dir.path() / "cache" / kConversationUsageFile;
  {
    ConversationUsageBook book(file);
    EXPECT_EQ(book.known_totals(AgentKind::codex, "t-1"), std::nullopt);
    book.keep(AgentKind::codex, "t-1", {300, 50, 0});
    book.keep(AgentKind::claude, "t-1", {0, 0, 0.0022});
    book.keep(AgentKind::claude, "c-2", {0, 0, 0.5});
    // c-2's kept totals become unknown, and the next run reads them back as nullopt until a later
    // keep sets them again.
    book.mark_unknown(AgentKind::claude, "c-2");
  }
  // A new run reads what the last one kept; the agent is part of the key.
  ConversationUsageBook again(file);
  // t-1 holds separate totals for codex and claude; the hand-written records below show keys that
  // join agent and id, as in "codex:old-0".
  EXPECT_EQ(again.known_totals(AgentKind::codex, "t-1"), (ConversationTotals{300, 50, 0}));
  EXPECT_EQ(again.known_totals(AgentKind::claude, "t-1"), (ConversationTotals{0, 0, 0.0022}));
  EXPECT_EQ(again.known_totals(AgentKind::claude, "c-2"), std::nullopt);
  again.keep(AgentKind::claude, "c-2", {0, 0, 0.75});
  EXPECT_EQ(again.known_totals(AgentKind::claude, "c-2"), (ConversationTotals{0, 0, 0.75}));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // The least recently used records go beyond the cap.
  Json records = Json::object();
  // The file is rewritten behind the book's back with exactly the cap of codex records, each used
  // at 1000 plus its index, so old-0 is the least recently used. The book sees these records, and
  // keeping "new" goes one over the cap and drops old-0 while old-1 stays.
  for (std::size_t i = 0; i < kConversationUsageCap; ++i)
    records["codex:old-" + std::to_string(i)] = {
        {"input_tokens", i}, {"output_tokens", 0}, {"cost_usd", 0.0}, {"known", true}, {"used", 1000 + i}};
  std::ofstream(file, std::ios::trunc) << Json{{"conversations", records}}.dump();
  again.keep(AgentKind::codex, "new", {7, 7, 0});
  EXPECT_EQ(again.known_totals(AgentKind::codex, "old-0"), std::nullopt);
  EXPECT_EQ(again.known_totals(AgentKind::codex, "old-1"), (ConversationTotals{1, 0, 0}));
  EXPECT_EQ(again.known_totals(AgentKind::codex, "new"), (ConversationTotals{7, 7, 0}));
}

// A file that is there but can't be read as records knows no totals, and the
// next record first moves it to a name of its own, bytes intact, beside any
// kept before; only a missing file starts empty. The file and its folder are
// this user's alone.
TEST(ConversationUsageBook, AnUnreadableFileKeepsItsBytesAside) {
  // Unclosed JSON, a bare array, a conversations value that is not an object, and a byte string
  // built with an explicit length so its embedded zero is kept.
  const std::vector<std::string> unreadable = {"{\"conversations\": [", "[1, 2]", "{\"conversations\": []}",
                                               std::string("\xff\0not json", 10)};
  for (const auto& bytes : unreadable) {
    testing::TempDir dir;
    const auto folder = dir.path() / "cache";
    const auto file = folder / kConversationUsageFile;
    ConversationUsageBook book(file);
    book.keep(AgentKind::codex, "t-1", {300, 50, 0});
    // The first keep creates the folder as 0700 and the file as 0600.
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    const auto owner_rw = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    EXPECT_EQ(std::filesystem::status(file).permissions(), owner_rw);

    const auto kept_aside = [&] {
      std::vector<std::string> kept;
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(std::string(kConversationUsageFile) + ".unreadable-"))
          kept.push_back(testing::read_bytes(entry.path()));
      return kept;
    };
    // Each round plants the same bytes again; the keep moves them aside under a new ".unreadable-"
    // name, so round two finds two identical copies, and the record just kept is found while t-1
    // from before is not.
    for (int round = 1; round <= 2; ++round) {
      testing::write_bytes(file, bytes);
      EXPECT_EQ(book.known_totals(AgentKind::codex, "t-1"), std::nullopt);
      book.keep(AgentKind::codex, "t-2", {1, 2, 0});
      EXPECT_EQ(book.known_totals(AgentKind::codex, "t-2"), (ConversationTotals{1, 2, 0}));
      EXPECT_EQ(kept_aside(), std::vector<std::string>(static_cast<std::size_t>(round), bytes));
    }
  }
}

// While it lives, this process has no descriptor left: its soft limit is
// lowered to 64 and every descriptor below it is taken.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(64, saved_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    used_up_ = errno == EMFILE;
  }
  ~DescriptorsUsedUp() {
    // Every held descriptor is closed before the saved limit comes back.
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool used_up() const { return used_up_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool used_up_ = false;
};

// Sorted names of a folder's entries, so the test can show no temporary or kept-aside file was
// left behind.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A change that fails for a reason that may pass (here no descriptor left)
// leaves the book as it is and says why; the record it was about is not
// known in this run until a change of it is kept, the others still are.
TEST(ConversationUsageBook, AChangeThatFailsForNowLeavesTheFileAsItIs) {
  testing::TempDir dir;
  const auto folder = dir.path() / "cache";
  const auto file = folder / kConversationUsageFile;
  ConversationUsageBook book(file);
  ASSERT_TRUE(book.keep(AgentKind::codex, "t-1", {300, 50, 0}));
  ASSERT_TRUE(book.keep(AgentKind::claude, "c-1", {0, 0, 0.5}));
  ASSERT_TRUE(book.keep(AgentKind::opencode, "o-1", {7, 7, 0}));
  const std::string before = testing::read_bytes(file);

  // Both changes are made inside the scope, while no descriptor is free, and checked only after
  // the destructor has given the descriptors back.
  Result<void> kept, marked;
  {
    DescriptorsUsedUp none_left;
    ASSERT_TRUE(none_left.used_up());
    kept = book.keep(AgentKind::codex, "t-1", {600, 100, 0});
    marked = book.mark_unknown(AgentKind::claude, "c-1");
  }
  ASSERT_FALSE(kept);
  // The error carries the system's text for EMFILE, and the file's bytes and the folder's listing
  // stay exactly as they were.
  EXPECT_THAT(kept.error(), ::testing::HasSubstr("Too many open files"));
  ASSERT_FALSE(marked);
  EXPECT_EQ(testing::read_bytes(file), before);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{std::string(kConversationUsageFile)});

  // The two failed changes make their own records unknown for this run while o-1 still reads its
  // totals; a later successful keep of t-1 makes it known again.
  EXPECT_EQ(book.known_totals(AgentKind::codex, "t-1"), std::nullopt);
  EXPECT_EQ(book.known_totals(AgentKind::claude, "c-1"), std::nullopt);
  EXPECT_EQ(book.known_totals(AgentKind::opencode, "o-1"), (ConversationTotals{7, 7, 0}));
  ASSERT_TRUE(book.keep(AgentKind::codex, "t-1", {600, 100, 0}));
  EXPECT_EQ(book.known_totals(AgentKind::codex, "t-1"), (ConversationTotals{600, 100, 0}));
}

TEST(CodexErrorText, AProvidersJsonBodyGivesItsMessage) {
  // A JSON body is read for detail.message, error.message, a string detail, message or a string
  // error, whether it is the whole text or follows a prefix, which is kept; JSON followed by more
  // text, JSON with no such key, or text that is not JSON comes back unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"detail": {"message": "Model gpt-x is not served here", "type": "invalid_model"}})",
       "Model gpt-x is not served here"},
      {R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error"}})",
       "Incorrect API key provided."},
      {R"(unexpected status 400 Bad Request: {"detail":"Not authenticated"})",
       "unexpected status 400 Bad Request: Not authenticated"},
      {R"({"message":"quota exceeded"})", "quota exceeded"},
      {R"({"error":"overloaded"})", "overloaded"},
      // Anything else stays as Codex wrote it.
      {"unexpected status 401 Unauthorized: Incorrect API key provided, url: http://127.0.0.1:1/v1/responses",
       "unexpected status 401 Unauthorized: Incorrect API key provided, url: http://127.0.0.1:1/v1/responses"},
      {R"({"code": 500})", R"({"code": 500})"},
      {R"(body {"error": {"message": "x"}} and more)", R"(body {"error": {"message": "x"}} and more)"},
      {"{not json", "{not json"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(codex_error_text(in), out) << in;
}

}  // namespace
}  // namespace vorn
