// The Files terminal and an agent's highlighted code in the real window:
// colours from escape codes, the end followed unless the person scrolled up,
// only a bounded tail kept (lines and characters); code blocks highlighted off
// the page's thread with nothing inserted; answers drawn as markdown as they stream.
#include "frontend_fixture.hpp"

namespace vorn::e2e {
namespace {

// An answer with a named block and an unnamed one holding markup.
const char* kCodexAnswer = R"(out {"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a99"}
out {"type":"turn.started"}
out {"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Here:\n\n```js\nconst answer = \"forty-two\"; // the answer\n```\n\n```\n<img src=x onerror=\"window.__pwned = 3\">\n```"}}
out {"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":2}}
)";

// Terminal adds nothing to FrontEndScenario; it gives this test its own suite name while using the
// fixture's home, agent_turn and check.
class Terminal : public FrontEndScenario {};

TEST_F(Terminal, ShowsColoursFollowsItsEndKeepsABoundedTailAndCodeIsHighlighted) {
  // kCodexAnswer is set as the codex turn before the program starts, so the "highlight" step later
  // finds the js block and the unnamed block holding markup.
  agent_turn("codex", 1, kCodexAnswer);
  Program program(home);

  // 2 MiB without a line break in a box 300 px high.
  Json bounds = check(program, "terminal-bounds");
  // The view is measured both scrolled to its end and to its top, since rows out of sight must
  // stay undrawn at either edge.
  for (const char* where : {"end", "top"}) {
    const Json& rows = bounds[where];
    // A single distinct row length means every row cut from the 2 MiB line has the same width.
    EXPECT_EQ(rows["rowLengths"].size(), 1u) << where << ": a long line shows rows of unequal width\n" << bounds.dump(2);
    // Equal counts of line boxes and rows mean each row is one box on the page and none wrapped.
    EXPECT_EQ(rows["lineBoxes"], rows["rows"]) << where << ": a row wraps on the page\n" << bounds.dump(2);
    // The 1e9 default makes a missing "chars" fail rather than pass.
    EXPECT_LT(rows.value("chars", 1e9), 50'000) << where << ": rows out of sight are drawn";
  }
  EXPECT_EQ(bounds["end"]["tailShown"], true) << "the newest text shows at the end";
  // 2 MiB is 2,097,152 characters, more than the 2,000,000 bound, so the front of the line is
  // dropped and the cut is reported.
  EXPECT_EQ(bounds["top"]["keptFrom"], 2'000'000) << "the last 2,000,000 characters are what is kept";
  EXPECT_EQ(bounds["cutShown"], true);
  // The whole array is compared, so the kept text must end with exactly these two lines.
  EXPECT_EQ(bounds["last"], Json::array({"end", ""}));

  Json sgr = check(program, "sgr");
  // The page lists each escape-code case whose drawn colour differs from the expected one; the
  // dump names them.
  EXPECT_EQ(sgr["mismatches"], Json::array()) << sgr.dump(2);

  Json bound = check(program, "highlight-bound");
  // Both blocks, the one naming its language and the one whose language is guessed, must stay
  // plain with their text whole when the highlighter is too slow.
  for (const char* block : {"named", "guessed"}) {
    EXPECT_EQ(bound[block]["ranBefore"], true) << block << ": the page waited for the highlighter\n" << bound.dump(2);
    EXPECT_EQ(bound[block]["state"], "plain") << block;
    // The highlighter's own bound is 2 s; the rest is room for a busy machine.
    EXPECT_LT(bound[block].value("settledMs", 1e9), 20'000) << block << ": the block waited for the highlighter";
    EXPECT_EQ(bound[block]["workerEnded"], true) << block << ": the worker was left running";
    EXPECT_EQ(bound[block]["textKept"], true) << block;
    EXPECT_EQ(bound[block]["spans"], 0) << block;
  }
  // A block highlighted after the slow ones still completes, so a stalled worker leaves nothing
  // stuck.
  EXPECT_EQ(bound["next"]["state"], "done") << bound.dump(2);
  EXPECT_EQ(bound["next"]["keywords"], Json::array({"const"}));

  Json streams = check(program, "markdown-streams");
  EXPECT_EQ(streams["drawnAtOnce"], false) << "parts are drawn at the next frame";
  // "Tit" is the heading cut mid-word, showing a partial answer is drawn as markdown before the
  // rest arrives.
  EXPECT_NE(streams.value("firstHeading", "").find("<h2>Tit</h2>"), std::string::npos) << streams.dump(2);
  EXPECT_EQ(streams["shown"], (Json{{"heading", "Title"}, {"strong", "bold"}, {"code", "const a = 1;\n"}, {"last", "After the code"}, {"raw", false}}));
  EXPECT_EQ(streams["headingKept"], true) << "finished blocks are kept, not drawn again";
  EXPECT_EQ(streams["blocksKept"], true) << "the end of the answer redraws no finished block";
  EXPECT_EQ(streams["heightKept"], true) << "the answer jumps when it ends";
  EXPECT_EQ(streams["highlighted"], "done");
  // Under four characters lexed per character of answer keeps the work near linear in the answer's
  // length instead of growing with each part.
  EXPECT_LT(streams.value("lexedPerChar", 1e9), 4) << "each part parses the answer again";

  Json bounded_drawing = check(program, "markdown-bounded");
  const Json& fence = bounded_drawing["fence"];
  EXPECT_LT(fence.value("lexedPerChar", 1e9), 4) << "an open code block is parsed again with each part";
  EXPECT_EQ(fence["kept"], true) << "an open code block is drawn anew with each part";
  EXPECT_EQ(fence["sameAsDrawnAtOnce"], true) << bounded_drawing.dump(2);
  EXPECT_EQ(fence["openSameAsDrawnAtOnce"], true) << "an open block shows what it would if drawn at once";
  // Pieces of at most 1024 characters bound the text run drawn for an open block.
  EXPECT_LE(fence.value("longestPiece", 1e9), 1024);
  EXPECT_NE(fence["highlighted"], nullptr);
  EXPECT_EQ(fence["groupsCutLines"], 0);
  const Json& flood = bounded_drawing["flood"];
  // The first frame must lex under a quarter of the flood's characters, spreading the work over
  // frames; with no "chars" the bound is 0 and the check fails.
  EXPECT_LT(flood.value("firstFrameLexed", 1e9), flood.value("chars", 0) / 4) << "a flood of parts is drawn in one frame";
  EXPECT_EQ(flood["blocks"], true);
  const Json& line = bounded_drawing["longLine"];
  EXPECT_EQ(line["kept"], true);
  EXPECT_LE(line.value("longestPiece", 1e9), 1024) << "a long line of code is one text run";
  // Cutting at 1024 must never split a UTF-16 surrogate pair.
  EXPECT_EQ(line["pairsCut"], 0) << "a piece begins inside a surrogate pair";

  Json feed = check(program, "feed-streams");
  EXPECT_EQ(feed["drawnAtOnce"], false);
  EXPECT_EQ(feed["heading"], "Feed");
  EXPECT_EQ(feed["headingKept"], true);
  EXPECT_EQ(feed["emphasis"], "word");
  EXPECT_EQ(feed["items"], Json::array({"one", "two", "item 3"}));
  EXPECT_LT(feed.value("lexedPerChar", 1e9), 4) << "each part parses the answer again";

  Json colours = check(program, "colours");
  // The escape codes are dropped from the text and the exit line is added after the output.
  EXPECT_EQ(colours["text"], "red plain bold green\n[exit code 0]\n") << "escape codes never show as text";
  EXPECT_NE(colours["redColour"], nullptr);
  EXPECT_NE(colours["redColour"], colours["plainColour"]);
  EXPECT_EQ(colours["greenBold"], true);

  Json follows = check(program, "follows");
  EXPECT_EQ(follows["overflows"], true);
  EXPECT_EQ(follows["atEnd"], true);
  EXPECT_EQ(follows["exitLineShown"], true);
  // The tail must end at the 200th line and the exit line, showing the view followed the end.
  EXPECT_EQ(follows["tail"], "199\n200\n[exit code 0]\n");

  Json up = check(program, "scrolled-up");
  // get<double> throws if "top" is missing; under 5 px means the view stayed near its top.
  EXPECT_LT(up["top"].get<double>(), 5) << "output arriving after the person scrolled up does not pull them down";
  EXPECT_EQ(up["tail"], "line 80\n[exit code 0]\n");

  Json bounded = check(program, "bounded");
  // The first kept line and the cut notice naming 5,000 fix where the kept window starts.
  EXPECT_EQ(bounded["first"], "3003") << "the last 5,000 lines are kept\n" << bounded.dump(2);
  EXPECT_EQ(bounded["last"], (Json::array({"8000", "[exit code 0]", ""})));
  EXPECT_EQ(bounded["cutShown"], true);
  EXPECT_NE(bounded.value("cutText", "").find("5,000"), std::string::npos) << bounded;
  EXPECT_EQ(bounded["atEnd"], true);

  Json code = check(program, "highlight");
  EXPECT_EQ(code["keywords"], Json::array({"const"}));
  EXPECT_EQ(code["strings"], Json::array({"\"forty-two\""}));
  EXPECT_NE(code["keywordColour"], code["plainColour"]);
  EXPECT_EQ(code["text"], "const answer = \"forty-two\"; // the answer\n");
  // The markup shows as text; "inserted" 0 and a null "pwned" mean it became no element and its
  // handler never ran.
  EXPECT_EQ(code["second"], "<img src=x onerror=\"window.__pwned = 3\">\n");
  EXPECT_EQ(code["inserted"], 0);
  EXPECT_EQ(code["pwned"], nullptr);

  // The closing step, asked for after every check above.
  check(program, "terminal-done");
}

}  // namespace
}  // namespace vorn::e2e
