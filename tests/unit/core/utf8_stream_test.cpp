#include <gtest/gtest.h>

#include "core/utf8_stream.hpp"

namespace vorn {
namespace {

TEST(Utf8Stream, CharactersSplitBetweenChunksComeOutWhole) {
  const std::string euro = "\xE2\x82\xAC";   // three bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  const std::string text = "a" + euro + "b" + smile + "\xC3\xA9";
  // Every way of cutting the text in two gives the text back, with nothing replaced.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    Utf8Stream stream;
    std::string out = stream.next(std::string_view(text).substr(0, cut));
    out += stream.next(std::string_view(text).substr(cut));
    out += stream.finish();
    EXPECT_EQ(out, text);
  }
  Utf8Stream bytewise;
  std::string out;
  for (char c : text) out += bytewise.next(std::string_view(&c, 1));
  EXPECT_EQ(out, text);
}

TEST(Utf8Stream, InvalidBytesAndAnUnfinishedEndBecomeReplacements) {
  Utf8Stream stream;
  EXPECT_EQ(stream.next("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(stream.next("c\xE2\x82"), "c");
  EXPECT_EQ(stream.next("d"), "\xEF\xBF\xBD" "d");  // the held bytes never got their end
  EXPECT_EQ(stream.next("\xF0\x9F"), "");
  EXPECT_EQ(stream.finish(), "\xEF\xBF\xBD");
  EXPECT_EQ(stream.finish(), "");
}

}  // namespace
}  // namespace vorn
