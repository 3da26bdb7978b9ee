/*
 * Checks the incremental server-sent-events parser. parse_sse takes one chunk at a time, uses an
 * SseBuffer to carry any unfinished block over to the next call, and returns the events whose
 * blocks the chunk finished. feed_sse_chunk does the same through an SseReadState and also handles
 * UTF-8 characters that are split or invalid. A table of streams, written with LF, is replayed
 * with each line ending, at every two-piece cut and byte by byte, so the results must not depend
 * on chunk boundaries.
 */
#include "portal/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// Reduces events to (event name, data) pairs so that they can be compared as plain values.
Events named(const std::vector<SseEvent>& events) {
  Events out;
  for (const auto& e : events) out.emplace_back(e.event, e.data);
  return out;
}

// Feeds every piece through one shared buffer and collects the events in order. The outcome must
// match a single whole-stream parse, no matter where the cuts fall.
Events parse_in_pieces(const std::vector<std::string_view>& pieces) {
  SseBuffer buffer;
  std::vector<SseEvent> all;
  for (auto piece : pieces) {
    auto got = parse_sse(buffer, piece);
    all.insert(all.end(), got.begin(), got.end());
  }
  return named(all);
}

// Swaps each LF in a table stream for the given line ending; for "\r\n" the stream gets one byte
// longer per line.
std::string with_line_ends(std::string_view text, std::string_view end) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += end;
    else out += c;
  }
  return out;
}

// One parser scenario: a label for the trace, the input stream, and the events it must give.
struct Case {
  const char* what;
  std::string stream;  // written with LF line ends
  Events events;
};

// Built once inside a function-local static and returned by reference, so every test run shares
// one table. An event that has no event line is named "message". A block is only given out when
// the blank line that ends it arrives.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"two data lines", "data: a\ndata: b\n\n", {{"message", "a\nb"}}},
      {"a named event", "event: hello\ndata: x\n\n", {{"hello", "x"}}},
      {"one space after the colon is dropped, a second kept",
       "data:x\n\ndata: x\n\ndata:  x\n\n",
       {{"message", "x"}, {"message", "x"}, {"message", " x"}}},
      {"comment, id and retry blocks yield nothing", ": hi\n\nid: 1\nretry: 10\n\n", {}},
      {"an id next to data changes nothing", "id: 7\ndata: x\n\n", {{"message", "x"}}},
      {"the word data alone is an empty data line", "data\n\n", {{"message", ""}}},
      {"an empty event value names the event empty", "event:\ndata: x\n\n", {{"", "x"}}},
      {"the last event line wins", "event: a\nevent: b\ndata: x\n\n", {{"b", "x"}}},
      {"blank lines at the start are empty blocks", "\n\n\ndata: x\n\n", {{"message", "x"}}},
      {"field names are case-sensitive", "Data: x\nEVENT: y\ndata: z\n\n", {{"message", "z"}}},
      {"the name does not outlive its block", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"message", "2"}}},
      {"a value keeps later colons", "data: a: b\n\n", {{"message", "a: b"}}},
      {"an unfinished block stays behind", "data: a\n\ndata: b\n", {{"message", "a"}}},
      {"multi-byte text passes through", "data: \xE2\x82\xAC \xF0\x9F\x98\x80\n\n", {{"message", "\xE2\x82\xAC \xF0\x9F\x98\x80"}}},
  };
  return table;
}

// For each line ending, cut runs from 0 to the stream size inclusive. This covers the empty first
// piece and the empty second piece.
TEST(ParseSse, CasesGiveTheSameEventsWithEveryLineEndAndEveryCut) {
  for (const Case& c : cases()) {
    for (std::string_view end : {"\n", "\r", "\r\n"}) {
      const std::string stream = with_line_ends(c.stream, end);
      SCOPED_TRACE(std::string(c.what) + " with line end " + ::testing::PrintToString(std::string(end)));
      EXPECT_EQ(parse_in_pieces({stream}), c.events);
      for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        const std::string_view s = stream;
        ASSERT_EQ(parse_in_pieces({s.substr(0, cut), s.substr(cut)}), c.events) << "cut at " << cut;
      }
      // Byte-by-byte feeding splits every CR LF pair and every multi-byte character across calls.
      std::vector<std::string_view> bytes;
      for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
      EXPECT_EQ(parse_in_pieces(bytes), c.events) << "byte by byte";
    }
  }
}

// The event arrives on the call that brings the blank line, not earlier.
TEST(ParseSse, AnEventComesWithTheChunkThatEndsItsBlock) {
  SseBuffer buffer;
  EXPECT_TRUE(parse_sse(buffer, "data: a\n").empty());
  EXPECT_EQ(named(parse_sse(buffer, "\n")), (Events{{"message", "a"}}));

  // A CR ends its line at once: nothing waits for a possible LF.
  SseBuffer cr;
  EXPECT_EQ(named(parse_sse(cr, "data: x\r\r")), (Events{{"message", "x"}}));
  // A CR LF split between chunks is one line end, not an empty line.
  SseBuffer split;
  EXPECT_TRUE(parse_sse(split, "data: a\r").empty());
  EXPECT_TRUE(parse_sse(split, "\ndata: b\r").empty());
  // The "\n" at the start of the second chunk completes the CR from the first chunk. Only the
  // final "\r\n" after a line end makes the blank line, so both data lines join into "a\nb".
  EXPECT_EQ(named(parse_sse(split, "\n\r\n")), (Events{{"message", "a\nb"}}));
}

// The size that callers bound counts the unfinished block, finished lines included.
TEST(ParseSse, BufferSizeCountsTheUnfinishedBlockOnly) {
  SseBuffer buffer;
  const std::string big(100'000, 'x');
  // Two 100000-byte data lines with no blank line after them stay held: size() is at least 200000.
  parse_sse(buffer, "data: " + big + "\ndata: " + big);
  EXPECT_GE(buffer.size(), 2 * big.size());
  // Once the block ends, the held bytes are released; size() falls below 16 with a single event
  // given out.
  EXPECT_EQ(parse_sse(buffer, "\n\n").size(), 1u);
  EXPECT_LT(buffer.size(), 16u);
}

// Every cut point is tried, including cuts inside the two-byte and four-byte sequences. The
// characters must come out whole in the data.
TEST(FeedSseChunk, CharactersSplitBetweenChunksArriveWhole) {
  const std::string stream = "data: caf\xC3\xA9 \xF0\x9F\x98\x80\n\n";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SseReadState state;
    auto first = feed_sse_chunk(state, std::string_view(stream).substr(0, cut));
    auto second = feed_sse_chunk(state, std::string_view(stream).substr(cut));
    first.insert(first.end(), second.begin(), second.end());
    ASSERT_EQ(named(first), (Events{{"message", "caf\xC3\xA9 \xF0\x9F\x98\x80"}})) << "cut at " << cut;
    // After each cut, the state holds exactly as many bytes as the length of "message", which is
    // 7.
    EXPECT_EQ(state.held_bytes(), std::string("message").size());
  }
}

// got_data starts false and becomes true once data has been seen.
TEST(FeedSseChunk, BytesThatCanNeverBeUtf8AreReplacedAndParsingGoesOn) {
  SseReadState state;
  EXPECT_FALSE(state.got_data);
  // The 0xFF byte and each byte of the 0xC0 0xAF pair become one three-byte replacement sequence
  // each, three in all. "b" still follows.
  EXPECT_EQ(named(feed_sse_chunk(state, "data: a\xFF\xC0\xAF" "b\n\n")),
            (Events{{"message", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"}}));
  EXPECT_TRUE(state.got_data);
  // A lead byte whose character never completes does not hold back what follows.
  EXPECT_TRUE(feed_sse_chunk(state, "data: \xE2\x82").empty());
  // The unfinished two-byte lead from the previous chunk becomes one replacement sequence in front
  // of "x", once "x" shows it cannot complete.
  EXPECT_EQ(named(feed_sse_chunk(state, "x\n\n")), (Events{{"message", "\xEF\xBF\xBDx"}}));
}

}  // namespace
}  // namespace vorn
