// Large output drawn in the real window: answers of every block kind drawn as
// they stream end as the whole text drawn at once and as marked draws it,
// parsing each character a bounded number of times; a long paragraph ends in
// parts of a few KB; a long table is drawn in
// parts that read as one table; past a bound answers go on as plain text; the Files
// view shows as soon after its terminal printed 3 MB without a line break as
// after three lines, its long line in rows as wide as the box.
#include "frontend_fixture.hpp"

namespace vorn::e2e {
namespace {

// A long answer of a list, a table and a quote, as Codex gives it.
std::string long_blocks_turn() {
  std::string text = "Here is what changed:\n\n";
  for (int i = 1; i <= 120; ++i) text += "- item " + std::to_string(i) + ": the change to `module_" + std::to_string(i) + "` keeps **every** caller working\n";
  text += "\n| # | name | value | note |\n|---|---|---:|---|\n";
  for (int i = 1; i <= 300; ++i)
    text += "| " + std::to_string(i) + " | name_" + std::to_string(i) + " | " + std::to_string(i * 7) + " | a note about row " + std::to_string(i) + " |\n";
  text += "\n";
  for (int i = 1; i <= 60; ++i) text += i % 5 ? "> line " + std::to_string(i) + " of the quote, with *emphasis* and `code`\n" : std::string(">\n");
  const Json item = {{"type", "item.completed"}, {"item", {{"id", "item_1"}, {"type", "agent_message"}, {"text", text}}}};
  return "out {\"type\":\"thread.started\",\"thread_id\":\"0199a213-81c0-7800-8aa1-bbab2a035a99\"}\n"
         "out {\"type\":\"turn.started\"}\n"
         "out " + item.dump() + "\n"
         "out {\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":10,\"output_tokens\":2}}\n";
}

class Drawing : public FrontEndScenario {};

TEST_F(Drawing, StreamedBlocksEndAsDrawnWholeAndFilesShowsAtOnceWhateverItsTerminalHolds) {
  agent_turn("codex", 1, long_blocks_turn());
  Display x;
  Program program(home);
  auto window = x.wait_window(program.pid());
  ASSERT_TRUE(window) << program.output();

  Json kinds = check(program, "markdown-kinds");
  EXPECT_EQ(kinds["differing"], Json::array()) << "a streamed answer ends unlike the whole text drawn by marked";
  ASSERT_EQ(kinds["lexedPerChar"].size(), 12u) << kinds.dump(2);
  for (const auto& [block, per_char] : kinds["lexedPerChar"].items())
    EXPECT_LT(per_char.get<double>(), 4) << block << ": a long block is parsed again with each part";
  // 20 KB of paragraphs and tables: hundreds of blocks, none of them in a box of thousands.
  const Json& runs = kinds["paragraphRuns"];
  EXPECT_GT(runs.value("runs", 0), 4) << "a long answer's blocks are not kept in runs\n" << runs.dump();
  EXPECT_EQ(runs.value("outside", -1), 0) << runs.dump();
  EXPECT_EQ(runs.value("mostBlocks", -1), 100) << "runs of more or fewer than 100 blocks\n" << runs.dump();
  // A long paragraph (quoted, alone, an item's) ends formatted, in parts of a few KB, not one block.
  for (const char* name : {"quotedParagraph", "longParagraph", "itemParagraph"}) {
    const Json& parts = kinds["paragraphParts"][name];
    EXPECT_GT(parts.value("parts", 0), 1) << name << ": a long paragraph is drawn as one block\n" << parts.dump();
    EXPECT_LE(parts.value("mostChars", 1e9), 4600) << name << ": a part of a long paragraph is longer than a few KB\n" << parts.dump();
    EXPECT_EQ(parts.value("plain", -1), 0) << name << ": a long paragraph is still plain text once drawn\n" << parts.dump();
  }
  // Block tags written inline in a long paragraph: none of its text goes.
  const Json& blockTags = kinds["blockTagTexts"];
  ASSERT_NE(blockTags.value("want", "").find("block 119 and the rest of line 119 too after"), std::string::npos) << blockTags.dump(2);
  EXPECT_EQ(blockTags["whole"], blockTags["want"]) << "a long paragraph with block tags in it, drawn whole";
  EXPECT_EQ(blockTags["streamed"], blockTags["want"]) << "a long paragraph with block tags in it, streamed";
  for (const char* name : {"bullets", "numbers"}) {
    const Json& lists = kinds["listParts"][name];
    EXPECT_GT(lists.value("lists", 0), 2) << name << ": a list of hundreds of items is not drawn in parts\n" << lists.dump();
    EXPECT_EQ(lists.value("mostItems", -1), 100) << name << ": list parts of more or fewer than 100 items\n" << lists.dump();
    EXPECT_EQ(lists.value("numbered", false), true) << name << ": a part's numbers do not go on from the part before\n" << lists.dump();
  }

  Json parts = check(program, "table-parts", 120s);
  EXPECT_EQ(parts["tables"], 20) << "a table of 1,000 rows is not drawn in parts of 50\n" << parts.dump(2);
  EXPECT_EQ(parts["headerRows"], 1) << parts.dump(2);
  EXPECT_EQ(parts["rows"], 1000) << parts.dump(2);
  EXPECT_EQ(parts["cellsInARow"], 4) << parts.dump(2);
  EXPECT_EQ(parts["selectedRows"], 1000) << "selecting the table does not take the rows out of sight\n" << parts.dump(2);
  EXPECT_LT(parts["columnsOff"].get<double>(), 1) << "a part's columns are not under the header's\n" << parts.dump(2);
  EXPECT_LT(parts["seamOff"].get<double>(), 1) << "rows are further apart across parts than inside one\n" << parts.dump(2);
  EXPECT_EQ(parts["brokenWords"], Json::array()) << "a word wider than the first part's column is broken in a later part";
  EXPECT_EQ(parts["streamedBrokenWords"], Json::array()) << "streamed, a word wider than the first part's column is broken";

  Json past = check(program, "past-markdown", 120s);
  EXPECT_EQ(past["note"], "This answer is too long to show formatted: the rest is plain text.") << past.dump(2);
  EXPECT_EQ(past["plainIsTheRest"], true) << "the plain rest is not what followed the formatted part";
  EXPECT_EQ(past["codeIsTheRest"], true) << "the formatted part does not show what came before the plain rest";
  EXPECT_GE(past.value("formattedChars", 0), 1'000'000);
  EXPECT_LT(past.value("formattedChars", 1e9), 1'001'000) << "the answer went on formatted past its bound";

  Json shows = check(program, "files-shows", 120s);
  EXPECT_EQ(shows["tail"], "xxxxxx\n[exit code 0]\n") << shows.dump(2);
  EXPECT_LT(shows["drawn"].value("chars", 1e9), 50'000) << "rows out of sight are drawn\n" << shows.dump(2);
  EXPECT_EQ(shows["drawn"]["lineBoxes"], shows["drawn"]["rows"]) << "a row wraps on the page\n" << shows.dump(2);

  // For a person to look at (VORN_E2E_SHOTS): Files after 3 MB, a long answer's
  // list (where its second part begins), table (its start and where its second part begins) and quote, then the turn from its prompt at 960 x 620.
  const auto shoot = [&](const char* shot) {
    check(program, shot);
    x.screenshot(*window, std::string("drawing-") + shot);
    x.press(*window, {"F8"});
  };
  for (const char* shot : {"files-3mb", "answer-list-table", "answer-list-seam", "answer-table-seam", "answer-quote"}) shoot(shot);
  XResizeWindow(x.get(), *window, 960, 620);
  XSync(x.get(), False);
  shoot("answer-small");
  Json answer = check(program, "long-answer");
  answer.erase("check");
  EXPECT_EQ(answer, (Json{{"items", 120}, {"rows", 300}, {"quoteParagraphs", 12}, {"raw", false}})) << answer.dump(2);

  check(program, "drawing-done");
}

}  // namespace
}  // namespace vorn::e2e
