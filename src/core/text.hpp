#pragma once
// Text helpers over UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode(std::string_view text);
// Trims ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii(std::string_view text);

bool valid_utf8(std::string_view text);
// Longest prefix that is valid UTF-8.
std::string_view valid_utf8_prefix(std::string_view text);
// At most `max_bytes` bytes, cut back to a character boundary.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);
// The first `count` characters (Unicode scalar values) of valid UTF-8.
std::string_view utf8_first_chars(std::string_view text, std::size_t count);
// Invalid sequences become U+FFFD (each maximal invalid subpart one U+FFFD).
std::string utf8_lossy(std::string_view bytes);
void append_utf8_lossy(std::string& out, std::string_view bytes);

std::string ascii_lower(std::string_view text);
bool starts_with_ci(std::string_view text, std::string_view prefix);

// True when the text holds a C0 control, DEL or a C1 control (U+0080 to
// U+009F, which UTF-8 writes as C2 80 to C2 9F).
bool has_control_char(std::string_view text);

// The text without terminal escape sequences (colours, cursor moves, titles):
// CSI and OSC sequences, two-byte escapes and stray ESC bytes are removed.
std::string strip_terminal_codes(std::string_view text);

}  // namespace vorn
