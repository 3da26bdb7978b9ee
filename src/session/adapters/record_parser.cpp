/*
 * Reads one line of agent output as a single JSON object. Reader keeps a cursor over the text and
 * descends recursively through objects and arrays, failing on the first byte that breaks the
 * grammar; parse_record turns any failure into an empty result. Only an object may stand at the
 * top, with nothing but whitespace after it. Nesting is capped at kMaxJsonDepth, strings must hold
 * well-formed UTF-8, and numbers become signed, unsigned or floating-point values.
 */
#include "session/adapters/record_parser.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/json_members.hpp"

namespace vorn {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(Json& out) {
    skip_ws();
    // A top-level array or scalar is refused even when it is valid JSON.
    if (p_ == end_ || *p_ != '{') return false;
    if (!value(out, 0)) return false;
    skip_ws();
    // Anything after the object other than whitespace makes the whole line fail.
    return p_ == end_;
  }

 private:
  // Only the four JSON whitespace bytes count as whitespace.
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    // The length check comes first so memcmp never reads past the end.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, int depth) {
    // Depth rises only when a container is entered, so the top-level object is at depth 1.
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      // Every other byte goes to number, which fails unless it sees a minus sign or a digit.
      default: return number(out);
    }
  }

  bool object(Json& out, int depth) {
    // Nesting deeper than kMaxJsonDepth is refused before anything inside it is read.
    if (depth > kMaxJsonDepth) return false;
    ++p_;  // '{'
    out = Json::object();
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    JsonMembers members;
    while (true) {
      skip_ws();
      // A key must follow the opening brace or a comma, so a trailing comma as in {"a":1,} fails
      // here.
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      // A repeated key keeps its place and takes the last value.
      Json* slot = members.slot(key).value;
      // The value is parsed straight into its slot, and the members reach out only once the
      // closing brace is found.
      if (!value(*slot, depth)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        members.move_into(out);
        return true;
      }
      return false;
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;  // '['
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      skip_ws();
      // The element is added before it is parsed, so a nested value lands in place without a copy.
      // A trailing comma as in [1,] fails when "]" is read as a value.
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // Encodes one code point, at most U+10FFFF, in one to four bytes: U+00E9 gives 0xC3 0xA9.
  static void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  bool hex4(std::uint32_t& out) {
    // Exactly four hex digits are needed, in either case. The cursor moves past them even on
    // failure, which ends the parse anyway.
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // The character of a surrogate escape just read: with the low half that
  // follows it, the pair's character; alone (text cut inside a pair, as
  // node writes it), U+FFFD, and the escape after it is read by itself.
  std::uint32_t surrogate_pair(std::uint32_t high) {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    if (high > 0xDBFF || end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return kReplacement;
    const char* after_high = p_;
    p_ += 2;
    std::uint32_t low = 0;
    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
      // A following escape that is not a low surrogate is left in place for the caller to read
      // normally.
      p_ = after_high;
      return kReplacement;
    }
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
  }

  // Length of the well-formed UTF-8 sequence at p_, or 0.
  std::size_t utf8_sequence() const {
    // Callers only ask for this when p_ is before end_, so reading at(0) stays in range; cont
    // checks the bounds for later bytes.
    auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    auto cont = [&](std::ptrdiff_t i) { return p_ + i < end_ && (at(i) & 0xC0) == 0x80; };
    // Lead bytes 0x80 to 0xC1 and 0xF5 and above return 0. This covers stray continuation bytes
    // and two-byte overlong forms.
    unsigned char b = at(0);
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (b == 0xE0 && at(1) < 0xA0) return 0;  // overlong
      if (b == 0xED && at(1) > 0x9F) return 0;  // surrogate
      return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (b == 0xF0 && at(1) < 0x90) return 0;  // overlong
      if (b == 0xF4 && at(1) > 0x8F) return 0;  // above U+10FFFF
      return 4;
    }
    return 0;
  }

  bool string(std::string& out) {
    ++p_;  // opening quote
    while (true) {
      const char* run = p_;
      // A run of plain ASCII bytes is appended in one step; the loop stops at a quote, backslash,
      // control byte or non-ASCII byte.
      while (p_ != end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw control bytes inside a string are refused and must be escaped.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t n = utf8_sequence();
        // A malformed UTF-8 sequence fails the whole line instead of being replaced.
        if (n == 0) return false;
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // An escape.
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDFFF) code = surrogate_pair(code);
          append_utf8(out, code);
          break;
        }
        // Any escape letter outside the JSON set is refused.
        default: return false;
      }
    }
  }

  bool number(Json& out) {
    const char* start = p_;
    bool negative = false;
    if (p_ != end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (!digit()) return false;
    // A leading zero ends the integer part, so "01" reads as 0 and the following "1" then fails
    // the enclosing object or array.
    if (*p_ == '0')
      ++p_;
    else
      while (digit()) ++p_;
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      // A fraction or exponent needs at least one digit, so "1." and "1e" fail. A leading "+" or
      // "." never reaches here as a number start.
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (integer) {
      // Negative integers are read as signed 64-bit and the others as unsigned 64-bit, so a value
      // up to 2^64 - 1 stays exact.
      if (negative) {
        std::int64_t v = 0;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && ptr == p_) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && ptr == p_) {
          out = v;
          return true;
        }
      }
      // Too large for an integer: read as a floating-point number, as the general reader does.
    }
    double v = 0;
    auto [ptr, ec] = std::from_chars(start, p_, v);
    if (ec == std::errc::result_out_of_range) {
      // Out of range either way: read it as the general reader does (strtod:
      // an underflow is a tiny or zero value, an overflow infinite and refused).
      static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
      std::string token(start, p_);
      v = ::strtod_l(token.c_str(), nullptr, c_locale);
      // "1e-400" gives a tiny or zero value and is accepted, while "1e400" gives infinity and is
      // refused.
      if (!std::isfinite(v)) return false;
    } else if (ec != std::errc() || ptr != p_) {
      // A parse that fails or stops short of the scanned token refuses the number.
      return false;
    }
    out = v;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<Json> parse_record(std::string_view text) {
  Json out;
  Reader reader(text);
  // Any failure in the reader gives no record at all, never a partial one.
  if (!reader.document(out)) return std::nullopt;
  return out;
}

}  // namespace vorn
