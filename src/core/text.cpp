#include "core/text.hpp"

#include <cstdint>
#include <cstring>

namespace vorn {
namespace {

struct Decoded {
  char32_t code_point;  // meaningful only when valid
  std::size_t length;   // bytes consumed; for an invalid sequence, its maximal subpart (at least 1)
  bool valid;
};

// One step of the WHATWG UTF-8 decoder: an invalid sequence consumes only the
// bytes that could still have begun a valid one, so the next byte is read afresh.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<std::uint8_t>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t needed = 0;
  char32_t cp = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) lower = 0xA0;  // overlong
    if (lead == 0xED) upper = 0x9F;  // surrogates
    needed = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) lower = 0x90;  // overlong
    if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
    needed = 3;
    cp = lead & 0x07;
  } else {
    return {0, 1, false};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    if (pos + length >= text.size()) return {0, length, false};
    const auto next = static_cast<std::uint8_t>(text[pos + length]);
    if (next < lower || next > upper) return {0, length, false};
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (next & 0x3F);
    ++length;
  }
  return {cp, length, true};
}

// The end of the valid UTF-8 that begins at `pos`: ASCII is skipped eight
// bytes at a time, other characters one by one.
std::size_t valid_utf8_run(std::string_view text, std::size_t pos) {
  const std::size_t size = text.size();
  while (pos < size) {
    while (pos + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    if (pos == size) break;
    if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_at(text, pos);
    if (!d.valid) break;
    pos += d.length;
  }
  return pos;
}

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!d.valid || !unicode_white_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(text[start])) --start;
    const Decoded d = decode_at(text.substr(0, end), start);
    if (!d.valid || start + d.length != end || !unicode_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && ascii_white_space(text[begin])) ++begin;
  while (end > begin && ascii_white_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool valid_utf8(std::string_view text) { return valid_utf8_prefix(text).size() == text.size(); }

std::string_view valid_utf8_prefix(std::string_view text) { return text.substr(0, valid_utf8_run(text, 0)); }

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // A character is at most four bytes; a longer run of continuation bytes is
  // not a character of valid text, so cutting inside it splits nothing.
  std::size_t back = 0;
  while (end > 0 && back < 3 && is_continuation(text[end])) {
    --end;
    ++back;
  }
  if (is_continuation(text[end])) end = max_bytes;
  return text.substr(0, end);
}

std::string_view utf8_first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    if (is_continuation(text[end])) continue;
    if (seen++ == count) break;
  }
  return text.substr(0, end);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  append_utf8_lossy(out, bytes);
  return out;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size());
  std::size_t pos = 0;
  while (true) {
    // Valid runs go in whole; only an invalid sequence is looked at alone.
    const std::size_t end = valid_utf8_run(bytes, pos);
    out.append(bytes.substr(pos, end - pos));
    if (end == bytes.size()) return;
    out.append("\xEF\xBF\xBD");
    pos = end + decode_at(bytes, end).length;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower_ascii(text[i]) != lower_ascii(prefix[i])) return false;
  }
  return true;
}

bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string strip_terminal_codes(std::string_view text) {
  constexpr char esc = '\x1b';
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != esc) {
      out += text[i++];
      continue;
    }
    ++i;
    if (i == text.size()) break;
    const char kind = text[i++];
    if (kind == '[') {
      // Parameters and intermediates up to a final byte in @ to ~.
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      if (i < text.size()) ++i;
    } else if (kind == ']') {
      // Ends at BEL or at ESC backslash.
      while (i < text.size() && text[i] != '\a' && !(text[i] == esc && i + 1 < text.size() && text[i + 1] == '\\')) ++i;
      if (i < text.size()) i += text[i] == '\a' ? 1 : 2;
    } else if (kind == '(' || kind == ')') {
      if (i < text.size()) ++i;  // character set selection takes one more byte
    }
  }
  return out;
}

}  // namespace vorn
