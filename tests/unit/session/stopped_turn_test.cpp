#include "session/stopped_turn.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(StreamedText, KeepsOnlyAnswersThatNeverArrivedWholeUpToItsCap) {
  StreamedText streamed;
  streamed.delta("m1", "Looking at the header.");
  streamed.whole("m1");  // in the transcript already
  streamed.delta("m2", "Adding ");
  streamed.delta("m3", "  ");
  streamed.delta("m2", "the toggle");
  EXPECT_EQ(streamed.stopped().text, "Adding the toggle");
  EXPECT_EQ(streamed.stopped().message_id, "m2");

  // The cap counts every open answer and never cuts a character in two.
  StreamedText flood;
  flood.delta("a", std::string(kStoppedTextCap - 1, 'x'));
  flood.delta("b", "\u00e9\u00e9");
  EXPECT_EQ(flood.stopped().text, std::string(kStoppedTextCap - 1, 'x'));
  flood.whole("a");
  flood.delta("b", "z");
  EXPECT_EQ(flood.stopped().text, "z");
}

TEST(StoppedTurn, AddsTheTextBeforeTheOneStoppedMark) {
  const ev::SessionEnded mark{std::nullopt, true};
  ClaudeTranscript plain;
  plain.events = {ev::UserMessage{"Go ahead"}};
  add_stopped_turn(plain, StoppedTurn{"m", "Adding", 10});
  EXPECT_EQ(plain.events, (std::vector<SessionEvent>{ev::UserMessage{"Go ahead"}, ev::Message{"m", "Adding"}, mark}));

  // Where the transcript marked the stop itself, still one mark; a turn that showed nothing gets the mark alone.
  ClaudeTranscript marked;
  marked.events = {ev::UserMessage{"Go ahead"}, mark};
  add_stopped_turn(marked, StoppedTurn{"m", "", 10});
  EXPECT_EQ(marked.events, (std::vector<SessionEvent>{ev::UserMessage{"Go ahead"}, mark}));
}

}  // namespace
}  // namespace vorn
