/*
 * Copies well-formed UTF-8 unchanged; a byte that does not begin a valid sequence becomes U+FFFD,
 * and decoding resumes at the next byte.
 */
#include "session/adapters/text_lossy.hpp"

namespace vorn {

std::string utf8_lossy_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4, min = 0x10000;
    }
    bool ok = n > 0 && i + n <= s.size();
    // The lead byte keeps 7−n payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t c = n ? (b & (0x7F >> n)) : 0;
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF, and
    // surrogates.
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\uFFFD";
      ++i;
    }
  }
  return out;
}

}  // namespace vorn
