// The runner's line splitting, error tail and plan-mode rules.
#include <gtest/gtest.h>

#include "session/session_runner.hpp"

namespace vorn {
namespace {

// Collects just the bytes of each split line so whole sequences can be compared with one
// EXPECT_EQ.
std::vector<std::string> texts(const std::vector<LineSplitter::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.bytes);
  return out;
}

TEST(LineSplitter, SplitsAcrossChunksAndDropsOneCarriageReturn) {
  LineSplitter splitter;
  std::vector<LineSplitter::Line> lines;
  // Trace: "first\r\n" gives "first" with its carriage return dropped; "sec" waits for the next
  // chunk, which completes "second\r\r" and drops only one return, leaving "second\r"; the lone
  // "\n" gives an empty line; "last" has no newline, so only finish returns it, and a second
  // finish returns nothing.
  splitter.feed("first\r\nsec", lines);
  splitter.feed("ond\r\r\n\nlast", lines);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"first", "second\r", ""}));
  auto last = splitter.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes, "last");
  EXPECT_FALSE(splitter.finish());
}

TEST(LineSplitter, ALineOverTheCapIsCutAndTheNextLineIsWhole) {
  LineSplitter splitter(8);
  std::vector<LineSplitter::Line> lines;
  // With a cap of 8, the twenty bytes before the newline are cut to the first eight and marked
  // cut; the remainder of that line is dropped up to its newline, and "next" comes out whole.
  splitter.feed("0123456", lines);
  splitter.feed("789abcdef", lines);
  splitter.feed("ghij\nnext\n", lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].bytes, "01234567");
  EXPECT_TRUE(lines[0].cut);
  EXPECT_EQ(lines[1].bytes, "next");
  EXPECT_FALSE(lines[1].cut);
}

TEST(StderrTail, KeepsTheLastTwentyTrimmedLinesCutAt400Bytes) {
  StderrTail tail;
  // A blank line is skipped, 400 bytes are kept as they are, and spaces are trimmed before the
  // cut, so 401 b's become 400 and an ellipsis.
  tail.add("   ");
  tail.add(std::string(400, 'a'));
  tail.add("  " + std::string(401, 'b') + "  ");
  // A cut never splits a character: 399 bytes and a two-byte character.
  tail.add(std::string(399, 'c') + "\xC3\xA9" + "tail");
  ASSERT_EQ(tail.lines().size(), 3u);
  EXPECT_EQ(tail.lines()[0], std::string(400, 'a'));
  EXPECT_EQ(tail.lines()[1], std::string(400, 'b') + "\u2026");
  EXPECT_EQ(tail.lines()[2], std::string(399, 'c') + "\u2026");
  for (int i = 0; i < 25; ++i) tail.add("line " + std::to_string(i));
  ASSERT_EQ(tail.lines().size(), 20u);
  EXPECT_EQ(tail.lines().front(), "line 5");
  EXPECT_EQ(tail.lines().back(), "line 24");
  EXPECT_TRUE(tail.joined().starts_with("line 5\nline 6\n"));
}

TEST(StderrTail, TerminalCodesAndABacktraceAreLeftOut) {
  StderrTail tail;
  // Escape sequences are removed before the trim, so a line of only codes and spaces counts as
  // blank; the backtrace heading and its frame lines are left out as well.
  tail.add("\x1b[91m\x1b[1mError: \x1b[0mSession not found");
  tail.add("\x1b[0m   \x1b[2K");
  tail.add("Stack backtrace:");
  tail.add("   0: <unknown>");
  tail.add("   1: <unknown>");
  EXPECT_EQ(tail.joined(), "Error: Session not found");
}

// One TurnEventRules sees every event in order, so anything it holds between events, such as a
// partly seen marker or the last message, carries across the list.
std::vector<SessionEvent> run(TurnEventRules& rules, std::vector<SessionEvent> in) {
  std::vector<SessionEvent> out;
  for (auto& e : in) rules.apply(std::move(e), out);
  return out;
}

TEST(TurnEventRules, AMarkerSplitAcrossDeltasIsHeldBackAndRemoved) {
  // true turns plan mode on; only in plan mode is the [[answer]] marker removed, as the build-mode
  // test at the end shows.
  TurnEventRules rules(true);
  // "Sure. " goes out at once while "[[ans" is held; the next delta completes the marker, which is
  // removed, leaving " word". The whole message loses the marker and the white space around it,
  // becoming "Sure.".
  auto out = run(rules, {ev::MessageDelta{"m", "Sure. [[ans"}, ev::MessageDelta{"m", "wer]] word"},
                         ev::Message{"m", "Sure. [[answer]]  \n"}, ev::TurnCompleted{false, std::nullopt}});
  EXPECT_EQ(out, (std::vector<SessionEvent>{ev::MessageDelta{"m", "Sure. "}, ev::MessageDelta{"m", " word"},
                                            ev::Message{"m", "Sure."}, ev::TurnCompleted{false, std::nullopt}}));
}

TEST(TurnEventRules, ADeltaThatMayBeginTheMarkerIsHeldWhole) {
  TurnEventRules rules(true);
  // "[[" could begin the marker, so it is held until the next delta of the same message shows "x",
  // and both go out as "[[x"; a delta of another message passes untouched.
  auto out = run(rules, {ev::MessageDelta{"m", "[["}, ev::MessageDelta{"m", "x"}, ev::MessageDelta{"other", "y"}});
  EXPECT_EQ(out, (std::vector<SessionEvent>{ev::MessageDelta{"m", "[[x"}, ev::MessageDelta{"other", "y"}}));
}

TEST(TurnEventRules, PlanModeProposesTheLastMessageOnce) {
  TurnEventRules rules(true);
  // The last message is "b", so one PlanProposed with its text unchanged comes just before the
  // first TurnCompleted; the second completion proposes nothing.
  auto out = run(rules, {ev::Message{"a", "first"}, ev::Message{"b", "  1. Do it\n"},
                         ev::TurnCompleted{false, "done"}, ev::TurnCompleted{false, std::nullopt}});
  EXPECT_EQ(out, (std::vector<SessionEvent>{ev::Message{"a", "first"}, ev::Message{"b", "  1. Do it\n"},
                                            ev::PlanProposed{"  1. Do it\n"}, ev::TurnCompleted{false, "done"},
                                            ev::TurnCompleted{false, std::nullopt}}));
}

TEST(TurnEventRules, NoProposalAfterAnAnswerAnErrorABlankMessageOrTheAgentsOwnPlan) {
  struct Case {
    const char* name;
    bool plan_mode;
    std::vector<SessionEvent> in;
    std::size_t proposals;
  };
  // A message with the marker, a failed turn, a blank message and build mode give no proposal; a
  // plan the agent proposes itself passes through once, later ones are dropped, and none is added
  // on completion.
  const std::vector<Case> cases{
      {"answer marker", true, {ev::Message{"a", "42 [[answer]]"}, ev::TurnCompleted{}}, 0},
      {"failed turn", true, {ev::Message{"a", "plan"}, ev::TurnCompleted{true, std::nullopt}}, 0},
      {"blank message", true, {ev::Message{"a", " \n "}, ev::TurnCompleted{}}, 0},
      {"build mode", false, {ev::Message{"a", "plan"}, ev::TurnCompleted{}}, 0},
      {"agent's own plan, then its second", true,
       {ev::PlanProposed{"mine"}, ev::Message{"a", "plan"}, ev::PlanProposed{"again"}, ev::TurnCompleted{}}, 1},
      {"second plan in build mode", false, {ev::PlanProposed{"one"}, ev::PlanProposed{"two"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnEventRules rules(c.plan_mode);
    auto out = run(rules, c.in);
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const SessionEvent& e) { return std::holds_alternative<ev::PlanProposed>(e); }),
              static_cast<long>(c.proposals));
  }
}

TEST(TurnEventRules, BuildModeLeavesTheMarkerAlone) {
  TurnEventRules rules(false);
  auto out = run(rules, {ev::MessageDelta{"m", "a [[answer]] b"}, ev::Message{"m", "a [[answer]]"}});
  EXPECT_EQ(out, (std::vector<SessionEvent>{ev::MessageDelta{"m", "a [[answer]] b"}, ev::Message{"m", "a [[answer]]"}}));
}

}  // namespace
}  // namespace vorn
