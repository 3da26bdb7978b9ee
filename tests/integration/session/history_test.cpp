// Claude Code transcripts of a folder in a temporary home: listing, loading,
// the 3 MiB window and the titles.
#include <sys/stat.h>
#include <sys/time.h>

#include "session/claude_history.hpp"
#include "session_fixture.hpp"

namespace vorn::testing {
namespace {

// VORN_FIXTURES_DIR comes from the build; the transcript fixture is read from below it.
const fs::path fixtures = fs::path(VORN_FIXTURES_DIR) / "claude_history";

// One id is lowercase hex and the other mixes in uppercase; is_uuid_text accepts both.
constexpr const char* kIdA = "5f0c9a2e-1111-4222-8333-944455556666";
constexpr const char* kIdB = "AAAAAAAA-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Sets access and modification time to the same whole second. lutimes changes a link itself rather
// than its target, and its return value is ignored.
void set_mtime(const fs::path& file, long seconds) {
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::lutimes(file.c_str(), times);
}

// Produces one JSONL user record with plain string content, ended by a line feed.
std::string prompt_line(const std::string& text) {
  return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}

// A user prompt line of exactly `size` bytes (line feed included).
std::string sized_prompt_line(int n, std::size_t size) {
  // The unpadded line is built first to measure it; the text is then padded with 'x' by the
  // difference. size must be at least that unpadded length.
  std::string line = prompt_line("prompt " + std::to_string(n) + " ");
  std::string padded = prompt_line("prompt " + std::to_string(n) + " " + std::string(size - line.size(), 'x'));
  return padded;
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class HistoryTest : public SessionTest {
 protected:
  // Transcripts live under home/.claude/projects, in a folder named by claude_project_dir_name of
  // the work folder.
  fs::path project() const { return home / ".claude" / "projects" / claude_project_dir_name(work); }

  // Writes "<id>.jsonl" into the project folder, or into dir when one is given, and returns the
  // file's path.
  fs::path install(const std::string& id, std::string_view body, const fs::path& dir = {}) {
    const fs::path file = (dir.empty() ? project() : dir) / (id + ".jsonl");
    write_text(file, body);
    return file;
  }

  std::string fixture() const {
    // Every @ROOT@ in the fixture becomes the work path, so the paths inside the transcript fall
    // within the folder.
    std::string text = read_text(fixtures / "transcript.jsonl");
    for (auto at = text.find("@ROOT@"); at != std::string::npos; at = text.find("@ROOT@"))
      text.replace(at, 6, work.string());
    return text;
  }
};

TEST(ClaudeHistory, ProjectFolderNamesAndSessionIds) {
  // Each byte that is not an ASCII letter or digit becomes '-'. The two-byte character gives two
  // dashes, and '_' and '.' become dashes too.
  EXPECT_EQ(claude_project_dir_name("/home/dev/my site"), "-home-dev-my-site");
  EXPECT_EQ(claude_project_dir_name("/tmp/caf\xC3\xA9_1.x"), "-tmp-caf--1-x");
  EXPECT_TRUE(is_uuid_text(kIdA));
  EXPECT_TRUE(is_uuid_text(kIdB));
  // In order: one digit short, one digit too many, an underscore for a dash, a non-hex letter, and
  // empty.
  for (const char* bad : {"5f0c9a2e-1111-4222-8333-94445555666", "5f0c9a2e-1111-4222-8333-9444555566667",
                          "5f0c9a2e_1111-4222-8333-944455556666", "5f0c9a2e-1111-4222-8333-94445555666g", ""})
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

// Listed newest first by modification time. "modified" is in milliseconds, so 1,700,000,000
// seconds becomes 1,700,000,000,000, and "bytes" is the file size.
TEST_F(HistoryTest, ListsTheFolderTranscriptsNewestFirstWithTitles) {
  const std::string older_id = "11111111-2222-4333-8444-555555555555";
  set_mtime(install(kIdA, fixture()), 1'700'000'000);
  set_mtime(install(older_id, prompt_line("Older work")), 1'600'000'000);
  // Not transcripts: a wrong name, an empty file, a directory and a link named like one.
  install("notes", prompt_line("x"));
  install("22222222-2222-4333-8444-555555555555", "");
  fs::create_directories(project() / "33333333-2222-4333-8444-555555555555.jsonl");
  fs::create_symlink(project() / (older_id + ".jsonl"), project() / "44444444-2222-4333-8444-555555555555.jsonl");

  auto answer = call("claude_sessions_list", {{"folderId", kFolderId}});
  ASSERT_TRUE(answer) << answer.error().message();
  const auto size_a = fs::file_size(project() / (std::string(kIdA) + ".jsonl"));
  EXPECT_EQ(*answer, (Json::array({
                         Json{{"id", kIdA}, {"title", "Blue header"}, {"modified", 1'700'000'000'000ull}, {"bytes", size_a}},
                         Json{{"id", older_id}, {"title", "Older work"}, {"modified", 1'600'000'000'000ull},
                              {"bytes", prompt_line("Older work").size()}},
                     })));
  // The first key of each entry is "id", so the key order is fixed.
  EXPECT_EQ(answer->begin()->begin().key(), "id");

  // The other folder has no transcripts, so its list is empty. An unknown folder id and a call
  // from preview-1 give errors.
  EXPECT_EQ(call("claude_sessions_list", {{"folderId", kOtherFolderId}}), Json::array());
  EXPECT_EQ(error_of_call("claude_sessions_list", {{"folderId", "nope"}}), "that folder isn't in your list");
  EXPECT_EQ(error_of_call("claude_sessions_list", {{"folderId", kFolderId}}, "preview-1"), "not allowed from this window");
}

// The same id under both project folders is listed once, with the canonical folder's title. An id
// found only under the stored path is still listed.
TEST_F(HistoryTest, ASessionInBothProjectFoldersIsListedOnceFromTheCanonicalOne) {
  // The folder saved through a link: its stored and canonical paths have different project folders.
  const fs::path link = root / "link";
  fs::create_symlink(work, link);
  // The folder is added straight to the settings, so it can be listed by its id "f-link".
  st->settings.value.folders.push_back(Folder{"f-link", link.string(), "link"});
  const fs::path stored_project = home / ".claude" / "projects" / claude_project_dir_name(link);
  install(kIdA, prompt_line("from the canonical folder"));
  install(kIdA, prompt_line("from the stored path"), stored_project);
  install(kIdB, prompt_line("only under the stored path"), stored_project);
  auto answer = call("claude_sessions_list", {{"folderId", "f-link"}});
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->size(), 2u);
  std::map<std::string, std::string> titles;
  for (const auto& e : *answer) titles[e["id"]] = e["title"];
  EXPECT_EQ(titles[kIdA], "from the canonical folder");
  EXPECT_EQ(titles[kIdB], "only under the stored path");
}

// The answer carries the file's full size, and no earlier part is hidden because the file is
// small.
TEST_F(HistoryTest, LoadsATranscriptAsSessionEvents) {
  install(kIdA, fixture());
  auto answer = call("claude_session_load", {{"folderId", kFolderId}, {"id", kIdA}});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["id"], kIdA);
  EXPECT_EQ((*answer)["title"], "Blue header");
  EXPECT_EQ((*answer)["earlier_hidden"], false);
  EXPECT_EQ((*answer)["bytes"], fixture().size());
  std::vector<std::string> keys;
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "modified", "bytes", "earlier_hidden", "events"}));
  // The fixture's records come back as five events: a user message, a message, a step start and
  // its completion, and a closing message.
  const Json& events = (*answer)["events"];
  ASSERT_EQ(events.size(), 5u) << events.dump();
  EXPECT_EQ(events[0], Json::parse(R"({"type":"user.message","text":"Make the header\n   blue"})"));
  EXPECT_EQ(events[1], Json::parse(R"({"type":"message","message_id":"msg_1","text":"Looking at the header."})"));
  EXPECT_EQ(events[2]["type"], "step.started");
  EXPECT_EQ(events[2]["path"], "src/header.css");
  EXPECT_EQ(events[3]["type"], "step.completed");
  EXPECT_EQ(events[3]["step_id"], "t1");
  EXPECT_EQ(events[4], Json::parse(R"({"type":"message","message_id":"msg_2","text":"Done: the header is blue."})"));
}

// A path-like id, and an id from another folder, both get the same "not in this folder" message.
TEST_F(HistoryTest, LoadRefusals) {
  install(kIdA, fixture());
  EXPECT_EQ(error_of_call("claude_session_load", {{"folderId", kFolderId}, {"id", "../../etc/passwd"}}),
            "that Claude Code session isn't in this folder any more");
  EXPECT_EQ(error_of_call("claude_session_load", {{"folderId", kOtherFolderId}, {"id", kIdA}}),
            "that Claude Code session isn't in this folder any more");
  // A registry with no home folder makes both load and list fail with the home-folder error.
  st->sessions = std::make_shared<SessionRegistry>(std::nullopt);
  EXPECT_EQ(error_of_call("claude_session_load", {{"folderId", kFolderId}, {"id", kIdA}}),
            "couldn't find your home folder");
  EXPECT_EQ(error_of_call("claude_sessions_list", {{"folderId", kFolderId}}), "couldn't find your home folder");
}

TEST_F(HistoryTest, ALongTranscriptLoadsItsLast3MiB) {
  constexpr std::size_t line = 1024;
  struct Case {
    int lines;
    bool hidden;
    int first;  // the first prompt loaded
  };
  // 5 MiB: the window starts exactly at a line's beginning, and that line is dropped too.
  for (const Case c : {Case{5 * 1024, true, 5 * 1024 - 3 * 1024 + 1}, Case{3 * 1024, false, 0}}) {
    SCOPED_TRACE(c.lines);
    std::string body;
    body.reserve(static_cast<std::size_t>(c.lines) * line);
    for (int i = 0; i < c.lines; ++i) body += sized_prompt_line(i, line);
    ASSERT_EQ(body.size(), static_cast<std::size_t>(c.lines) * line);
    install(kIdA, body);
    auto answer = call("claude_session_load", {{"folderId", kFolderId}, {"id", kIdA}});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ((*answer)["earlier_hidden"], c.hidden);
    const Json& events = (*answer)["events"];
    ASSERT_EQ(events.size(), static_cast<std::size_t>(c.lines - c.first));
    EXPECT_TRUE(events[0]["text"].get<std::string>().starts_with("prompt " + std::to_string(c.first) + " "));
    EXPECT_TRUE(events.back()["text"].get<std::string>().starts_with("prompt " + std::to_string(c.lines - 1) + " "));
  }
}

TEST_F(HistoryTest, TitleRules) {
  const std::string title_record = R"({"type":"ai-title","aiTitle":"Head title"})" "\n";
  // A record of another type and about 1 KiB, which never gives a title.
  const std::string filler = sized_prompt_line(0, 1024).replace(0, 15, R"({"type":"other",)");  // not a prompt
  // Adds filler while it still fits, so the result never exceeds bytes.
  auto filled = [&](std::size_t bytes) {
    std::string text;
    while (text.size() + filler.size() <= bytes) text += filler;
    return text;
  };
  const std::string long_prompt = std::string(100, 'a') + "\n\n" + std::string(98, 'b');
  struct Case {
    const char* name;
    std::string body;
    std::string title;
  };
  // A title at the tail beats one at the head, while one deep in the middle is not seen. Otherwise
  // the first prompt is used: a tag-only prompt is skipped and white space is folded. A long
  // prompt is cut to 90 characters plus an ellipsis, 80 'x' and 10 two-byte characters for
  // example. With nothing usable the title is "Untitled session".
  const std::vector<Case> cases{
      {"tail title wins", title_record + filled(300 * 1024) + R"({"type":"ai-title","aiTitle":"Tail title"})" "\n",
       "Tail title"},
      {"a title in the middle of 1 MiB is not seen", title_record + filled(400 * 1024) +
                                                         R"({"type":"ai-title","aiTitle":"Middle"})" "\n" +
                                                         filled(400 * 1024),
       "Head title"},
      {"first prompt, white space folded", prompt_line("<ide>skip</ide>") + prompt_line("  Fix\tthe\n\n  form  "),
       "Fix the form"},
      {"long prompt cut to 90 characters", prompt_line(long_prompt), std::string(90, 'a') + "\u2026"},
      {"characters, not bytes", prompt_line(std::string(80, 'x') + repeated("\xC3\xA9", 20)),
       std::string(80, 'x') + repeated("\xC3\xA9", 10) + "\u2026"},
      {"nothing usable", prompt_line("Caveat: generated") + "{broken\n", "Untitled session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = install(kIdB, c.body);
    // The file size is passed in, so the title reader can find where the tail begins.
    EXPECT_EQ(claude_session_title(file, fs::file_size(file)), c.title);
  }
}

TEST_F(HistoryTest, AtMostThe200NewestAreListed) {
  // Ids are formed from digits only and are still valid UUID text. Each file is one second newer
  // than the one before it.
  for (int i = 0; i < 250; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
    set_mtime(install(id, prompt_line("n" + std::to_string(i))), 1'600'000'000 + i);
  }
  auto answer = call("claude_sessions_list", {{"folderId", kFolderId}});
  ASSERT_TRUE(answer) << answer.error().message();
  // Only the 200 newest are kept, so the list runs from n249 down to n50.
  ASSERT_EQ(answer->size(), 200u);
  EXPECT_EQ(answer->front()["title"], "n249");
  EXPECT_EQ(answer->back()["title"], "n50");
}

}  // namespace
}  // namespace vorn::testing
