#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(TrimUnicode, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  // Each White_Space character on its own around a word.
  const char* spaces[] = {"\t",           "\n",           "\v",           "\f",           "\r",
                          " ",            "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                          "\xE2\x80\x85", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                          "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* s : spaces) {
    const std::string text = std::string(s) + s + "a b" + s;
    EXPECT_EQ(trim_unicode(text), "a b") << "around " << ::testing::PrintToString(std::string(s));
  }
  EXPECT_EQ(trim_unicode("\xE3\x80\x80 \xC2\xA0"), "");
  EXPECT_EQ(trim_unicode(""), "");
}

TEST(TrimUnicode, KeepsLookalikesAndBrokenBytes) {
  // Zero-width space, BOM and U+180E are not White_Space.
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  EXPECT_EQ(trim_unicode("\xE1\xA0\x8Ex"), "\xE1\xA0\x8Ex");
  // A bare 0x85 or 0xA0 byte is not U+0085 / U+00A0.
  EXPECT_EQ(trim_unicode("\x85x\xA0"), "\x85x\xA0");
  EXPECT_EQ(trim_unicode(" x\xC2"), "x\xC2");
  // A multi-byte character whose last bytes look like a space must stay whole.
  EXPECT_EQ(trim_unicode("\xE2\x80\x80\xE4\xB8\x80"), "\xE4\xB8\x80");
}

TEST(TrimAscii, RemovesOnlyAsciiWhiteSpace) {
  EXPECT_EQ(trim_ascii("\t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(trim_ascii("   "), "");
}

TEST(Utf8, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // 2-, 3- and 4-byte characters
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xED\x9F\xBF", true},                          // U+D7FF
      {"\x80", false},
      {"\xC3", false},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"a\xE2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(Utf8, ValidPrefixStopsBeforeTheFirstBadSequence) {
  EXPECT_EQ(valid_utf8_prefix("ab\xC3\xA9\xFF" "cd"), "ab\xC3\xA9");
  EXPECT_EQ(valid_utf8_prefix("ab\xE2\x82"), "ab");
  EXPECT_EQ(valid_utf8_prefix("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(valid_utf8_prefix("\x80"), "");
}

TEST(Utf8, CutNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z: 1+2+4+1 bytes
  EXPECT_EQ(utf8_cut(text, 0), "");
  EXPECT_EQ(utf8_cut(text, 1), "a");
  EXPECT_EQ(utf8_cut(text, 2), "a");
  EXPECT_EQ(utf8_cut(text, 3), "a\xC3\xA9");
  for (std::size_t n = 3; n < 7; ++n) EXPECT_EQ(utf8_cut(text, n), "a\xC3\xA9") << n;
  EXPECT_EQ(utf8_cut(text, 7), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_cut(text, 8), text);
  EXPECT_EQ(utf8_cut(text, 100), text);
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::string r = kFffd;
  const Case cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\x80", r},
      {"\xC3", r},
      {"\xE2\x82", r},           // truncated 3-byte sequence is one subpart
      {"\xE2\x82" "A", r + "A"},  // the breaking byte is read afresh
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF0\x80\x80\x80", r + r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xFF\xFE", r + r},
      // The Unicode standard's worked example (table 3-8).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      // Long runs, read in blocks, with bad bytes at and between block edges.
      {std::string(16, 'a') + "\xFF" + std::string(7, 'b') + "\xC3\xA9" + std::string(9, 'c') + "\xE2\x82",
       std::string(16, 'a') + r + std::string(7, 'b') + "\xC3\xA9" + std::string(9, 'c') + r},
      {std::string(7, 'a') + "\x80" + std::string(8, 'b') + "\xF0\x9F\x98\x80" + std::string(8, 'c') + "\xC0",
       std::string(7, 'a') + r + std::string(8, 'b') + "\xF0\x9F\x98\x80" + std::string(8, 'c') + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
  }
}

TEST(AsciiCase, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("AbZ-\xC3\x84@[`"), "abz-\xC3\x84@[`");
  EXPECT_TRUE(starts_with_ci("Bearer abc", "bEARER "));
  EXPECT_TRUE(starts_with_ci("x", ""));
  EXPECT_FALSE(starts_with_ci("Bear", "bearer"));
  EXPECT_FALSE(starts_with_ci("Bearex", "bearer"));
  // '@' and '`' differ from letters only by case-like bit patterns; they must not match.
  EXPECT_FALSE(starts_with_ci("@", "`"));
}

TEST(ControlChars, C0DelAndC1) {
  EXPECT_FALSE(has_control_char("plain text \xC2\xA0\xC3\xA9"));
  EXPECT_FALSE(has_control_char(""));
  EXPECT_TRUE(has_control_char("line\nbreak"));
  EXPECT_TRUE(has_control_char(std::string_view("nul\0", 4)));
  EXPECT_TRUE(has_control_char("del\x7F"));
  EXPECT_TRUE(has_control_char("c1 \xC2\x80"));
  EXPECT_TRUE(has_control_char("c1 \xC2\x9F"));
  EXPECT_FALSE(has_control_char("trailing lead \xC2"));
}

}  // namespace
TEST(TerminalCodes, ColoursTitlesAndStrayEscapesAreRemoved) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"\x1b[91m\x1b[1mError: \x1b[0mSession not found", "Error: Session not found"},
      {"plain text", "plain text"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"a\x1b(Bb", "ab"},
      {"\x1b" "7saved\x1b" "8", "saved"},
      {"cut \x1b[3", "cut "},
      {"end\x1b", "end"},
      {"\xC3\xA9\x1b[2K\xE2\x80\xA6", "\xC3\xA9\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_terminal_codes(c.in), c.out) << c.in;
}

}  // namespace vorn
