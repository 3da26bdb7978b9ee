/*
 * Turns URL strings into Url records using the URL standard's state machine, optionally relative
 * to a base Url. parse cleans the input and hands it to a single-use Parser. Parser::run moves a
 * cursor p_ through the states and sets --p_ so that the next state sees the same character again.
 * Hosts go through parse_host, which chooses IPv6, opaque or domain handling; domains go through
 * ICU UTS #46 and may then be read as IPv4. Path segments are collected in a vector and joined at
 * the end, and the form helpers share the percent-encoding sets.
 */
#include "core/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <unicode/uidna.h>

#include "core/text.hpp"

namespace vorn::url {
namespace {

// at() returns this for any position outside the input. Characters are read as unsigned char, so
// -1 never equals a real byte.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check is_hex first; any other character yields a meaningless value.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Each case lists only its extra printable ASCII characters. DEL and every byte from 0x80 up are
// caught by the first test, so UTF-8 text is always encoded byte by byte.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control set, which every other set contains
  const auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return any_of(" \"<>`");
    case EncodeSet::query:
      return any_of(" \"#<>");
    case EncodeSet::special_query:
      return any_of(" \"#<>'");
    case EncodeSet::path:
      return any_of(" \"#<>?^`{}");
    case EncodeSet::userinfo:
      return any_of(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::component:
      return any_of(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::form_urlencoded:
      return any_of(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
  }
  // Reached only for a value the switch does not name; the byte is then encoded.
  return true;
}

// For the form set, a space becomes '+' before the set is consulted, so "a b" gives "a+b". Other
// bytes in the set become %XX with uppercase hex, so 0xE9 gives "%E9".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set == EncodeSet::form_urlencoded && c == ' ') {
    out += '+';
  } else if (in_encode_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  } else {
    out += static_cast<char>(c);
  }
}

bool forbidden_host_code_point(char c) {
  // The explicit length of 17 keeps the leading NUL in the set; a plain literal would end at it.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  // This is checked on the ASCII result of domain_to_ascii, so percent-decoding or IDNA mapping
  // cannot produce one of these bytes in a host.
  return forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------------

// A number part of an IPv4 address: decimal, octal with a leading "0" or hex
// with "0x". Values beyond 32 bits are clamped; they fail later anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view input) {
  // An empty part, as in "1..2", is not a number.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone leaves nothing to read and yields 0.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * radix + digit;
    // The clamp value is 36 bits wide. It stays above every 32-bit value for the range checks, and
    // value * 16 + 15 cannot overflow 64 bits.
    if (value > 0xFFFFFFFFFull) value = 0xFFFFFFFFFull;
  }
  return value;
}

// Always returns at least one part. "a..b" gives "a", "", "b"; an empty text gives one empty part;
// a trailing separator gives a trailing empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Only one trailing empty label is ignored, so "1.2.3." tests "3". "." leaves one empty label and
// is not a number, and "example.com" tests "com".
bool ends_in_a_number(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // All decimal digits count at once; other forms such as "0x1f" or "0x" count only if ipv4_number
  // accepts them.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  // One trailing dot is accepted. An empty part elsewhere, as in "1..2", fails in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts, the last one fills the remaining 5 - n bytes. For "1.2.3" the last must be below
  // 2^16, and a single part such as 3232235777 may use all 32 bits, giving 192.168.1.1.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Part i fills byte 3 - i from the top. "1.2.3" gives (1 << 24) + (2 << 16) + 3, which is
  // 1.2.0.3.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// ---- IPv6 -------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::string_view input) {
  // compress holds the index of the piece that follows "::". The pieces parsed after it are moved
  // to the end once parsing is done.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };

  // A leading colon must be part of "::", so ":1" fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = static_cast<int>(piece);
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    // A colon here follows the ':' already consumed after a piece, so it is a "::" in the middle.
    // A second "::" fails.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = static_cast<int>(piece);
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read. A fifth digit stays unread and fails as an unexpected
    // character below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A '.' after the digits starts an embedded IPv4 address. The digits are rewound and read
    // again as decimal, and the address needs two free pieces, so piece must be at most 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A number may be "0" but may not start with 0, so "01" fails.
            return std::nullopt;  // no leading zeros
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // The pieces after compress are moved to the end. For "1::2" the pieces are [1,2,0,…] with piece
  // 2 and compress 1, so one swap of pieces 7 and 1 gives [1,0,0,0,0,0,0,2]. "::" alone makes no
  // swap and stays all zeros.
  if (compress != -1) {
    std::size_t swaps = piece - static_cast<std::size_t>(compress);
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[static_cast<std::size_t>(compress) + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  // Starting best at 1 means a single zero piece is never compressed. The strict '>' keeps the
  // earlier of two equal runs.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  // After the "::", zero pieces are skipped until the first nonzero one. Resetting the flag means
  // later zeros print as "0".
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The previous piece already wrote its ':', so one more makes "::". For [1,0,0,0,0,0,0,2]
      // the output is "[1::2]".
      out += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    // Lowercase hex with no leading zeros. The do-while prints "0" for a zero piece.
    do {
      piece.insert(piece.begin(), kHex[v & 0x0F]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Hosts ------------------------------------------------------------------

// True when some label (split on ".") begins with "xn--" in any case.
bool has_ace_label(std::string_view domain) {
  // Using start <= size also tests the empty label after a trailing dot. The loop ends when start
  // passes size by one.
  for (std::size_t start = 0; start <= domain.size();) {
    const std::size_t dot = std::min(domain.find('.', start), domain.size());
    if (ascii_lower(domain.substr(start, std::min<std::size_t>(dot - start, 4))) == "xn--") return true;
    start = dot + 1;
  }
  return false;
}

// The URL standard's domain to ASCII (not strict): UTS #46 without the STD3
// rules, with bidi and joiner rules, non-transitional, and neither hyphens nor
// DNS lengths checked (so "ab--cd" and "x-" stay valid names).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::none_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  // Pure ASCII with no "xn--" label only needs lowercasing, so ICU is skipped.
  if (ascii && !has_ace_label(domain)) return ascii_lower(domain);

  // Opened once, on the first call that needs ICU, and never closed. If opening fails, the null
  // handle makes every non-ASCII or "xn--" domain fail.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  // Keeps the length casts to int32_t in range.
  if (!idna || domain.size() > std::numeric_limits<int32_t>::max() / 4) return std::nullopt;
  // ICU reports these errors, but the non-strict mode ignores them. They are masked out before the
  // check below.
  constexpr std::uint32_t kNotChecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // First guess at the output size. On U_BUFFER_OVERFLOW_ERROR, ICU returns the needed length, and
  // the buffer is resized and the call retried once.
  std::string out(domain.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kNotChecked) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  // Reached only when the retry overflows as well.
  return std::nullopt;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  // A bracketed host must be an IPv6 address. It is stored in its serialized form, brackets
  // included.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    return serialize_ipv6(*pieces);
  }
  // Hosts of non-special schemes keep their case and bytes, apart from C0 encoding. They are
  // rejected only for forbidden host code points.
  if (is_opaque) {
    if (std::any_of(input.begin(), input.end(), forbidden_host_code_point)) return std::nullopt;
    return percent_encode(input, EncodeSet::c0_control);
  }
  // Percent-decoding before IDNA means "%41" ends up as "a".
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  if (std::any_of(ascii->begin(), ascii->end(), forbidden_domain_code_point)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- Paths ------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }

bool double_dot(std::string_view s) {
  // The length bound rejects most segments before any lowercasing is done.
  if (s.size() < 2 || s.size() > 6) return false;
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// '|' is accepted as well as ':'. The path state rewrites it to ':' for the first segment of a
// file URL.
bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Drops the leading '/' and splits the rest. "/a/b" gives ["a","b"] and "/" gives [""]; an opaque
// or empty path gives none.
std::vector<std::string> path_segments(const Url& url) {
  std::vector<std::string> segments;
  if (url.opaque_path || url.path.empty()) return segments;
  for (std::string_view s : split(std::string_view(url.path).substr(1), '/')) segments.emplace_back(s);
  return segments;
}

// ---- The parser -------------------------------------------------------------

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Used for a single parse: run fills url_, segments_ and p_ in place. base_ is not owned and must
// stay valid during run.
class Parser {
 public:
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // buffer collects the text of the current state. The three flags track '@', brackets and the
  // first ':' across the authority and host states.
  std::optional<Url> run() {
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const auto size = static_cast<std::ptrdiff_t>(input_.size());

    // ++p_ follows every state, so --p_ makes the next state see the same character. The loop also
    // runs once with p_ equal to the input size, which hands kEof to the current state.
    for (p_ = 0;; ++p_) {
      const int c = at(p_);
      switch (state) {
        case State::scheme_start:
          if (is_alpha(c)) {
            buffer += lower(static_cast<char>(c));
            state = State::scheme;
          } else {
            state = State::no_scheme;
            // No letter at the start means there is no scheme; the character is read again in
            // no_scheme.
            --p_;
          }
          break;

        case State::scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(static_cast<char>(c));
          } else if (c == ':') {
            url_.scheme = std::move(buffer);
            buffer.clear();
            if (url_.scheme == "file") {
              state = State::file;
            } else if (special() && base_ && base_->scheme == url_.scheme) {
              state = State::special_relative_or_authority;
            } else if (special()) {
              state = State::special_authority_slashes;
            } else if (at(p_ + 1) == '/') {
              state = State::path_or_authority;
              ++p_;
            } else {
              // Any other non-special scheme, such as "mailto:x", gets an opaque path.
              url_.opaque_path = true;
              state = State::opaque_path;
            }
          } else {
            buffer.clear();
            state = State::no_scheme;
            // Not a scheme after all, for example "ab/c" or plain "abc". The loop increment brings
            // p_ to 0, so no_scheme reads the whole input as a relative reference.
            p_ = -1;  // start over
          }
          break;

        case State::no_scheme:
          // Without a base, only absolute URLs parse. A base with an opaque path accepts only a
          // fragment-only reference such as "#x".
          if (!base_ || (base_->opaque_path && c != '#')) return std::nullopt;
          if (base_->opaque_path && c == '#') {
            url_.scheme = base_->scheme;
            url_.opaque_path = true;
            opaque_path_ = base_->path;
            url_.query = base_->query;
            url_.fragment = "";
            state = State::fragment;
          } else if (base_->scheme != "file") {
            state = State::relative;
            --p_;
          } else {
            state = State::file;
            --p_;
          }
          break;

        case State::special_relative_or_authority:
          if (c == '/' && at(p_ + 1) == '/') {
            state = State::special_authority_ignore_slashes;
            ++p_;
          } else {
            state = State::relative;
            --p_;
          }
          break;

        case State::path_or_authority:
          if (c == '/') {
            state = State::authority;
          } else {
            state = State::path;
            --p_;
          }
          break;

        case State::relative:
          // Input that does not start with a slash inherits the base's authority, path and query.
          url_.scheme = base_->scheme;
          if (c == '/' || (special() && c == '\\')) {
            state = State::relative_slash;
          } else {
            copy_authority_from_base();
            segments_ = path_segments(*base_);
            url_.query = base_->query;
            // "?" replaces the base query and "#" keeps it. Empty input gives the base without a
            // fragment.
            if (c == '?') {
              url_.query = "";
              state = State::query;
            } else if (c == '#') {
              url_.fragment = "";
              state = State::fragment;
            } else if (c != kEof) {
              url_.query.reset();
              shorten_path();
              state = State::path;
              --p_;
            }
          }
          break;

        case State::relative_slash:
          // "//host" starts a new authority. A single "/path" keeps the base's authority, from
          // copy_authority_from_base.
          if (special() && (c == '/' || c == '\\')) {
            state = State::special_authority_ignore_slashes;
          } else if (c == '/') {
            state = State::authority;
          } else {
            copy_authority_from_base();
            state = State::path;
            --p_;
          }
          break;

        case State::special_authority_slashes:
          if (c == '/' && at(p_ + 1) == '/') {
            state = State::special_authority_ignore_slashes;
            ++p_;
          } else {
            state = State::special_authority_ignore_slashes;
            --p_;
          }
          break;

        case State::special_authority_ignore_slashes:
          // Any number of slashes and backslashes is skipped before the authority.
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p_;
          }
          break;

        case State::authority:
          if (c == '@') {
            // A second '@' means the first one belonged to the userinfo, and it is put back
            // encoded. password_token_seen persists, so only the first ':' splits user from
            // password. "a:b@c@host" gives user "a" and password "b%40c".
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char b : buffer) {
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url_.password : url_.username, static_cast<unsigned char>(b),
                             EncodeSet::userinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            // "user@" with nothing after the '@' fails.
            if (at_sign_seen && buffer.empty()) return std::nullopt;
            // Rewinds to the first character after the last '@'; the -1 offsets the loop
            // increment, so the host state parses those characters again.
            p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::host:
          // Colons inside brackets belong to an IPv6 address, not a port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return std::nullopt;
            auto host = parse_host(buffer, !special());
            if (!host) return std::nullopt;
            url_.host = std::move(*host);
            buffer.clear();
            state = State::port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            // Stepped back so that path_start sees the terminator.
            --p_;
            if (special() && buffer.empty()) return std::nullopt;
            auto host = parse_host(buffer, !special());
            if (!host) return std::nullopt;
            url_.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!buffer.empty()) {
              // The limit is checked after every digit, so a long run of digits fails before it
              // can wrap.
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                if (port > 65535) return std::nullopt;
              }
              if (default_port(url_.scheme) == port) {
                url_.port.reset();
              } else {
                url_.port = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::path_start;
            --p_;
          } else {
            // A non-digit such as in "h:8a" fails the whole parse.
            return std::nullopt;
          }
          break;

        case State::file:
          url_.scheme = "file";
          // A file URL always has a host, set to the empty string here even before any slash is
          // seen.
          url_.host = "";
          if (c == '/' || c == '\\') {
            state = State::file_slash;
          } else if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            segments_ = path_segments(*base_);
            url_.query = base_->query;
            if (c == '?') {
              url_.query = "";
              state = State::query;
            } else if (c == '#') {
              url_.fragment = "";
              state = State::fragment;
            } else if (c != kEof) {
              url_.query.reset();
              // Against a file base, "c" replaces the last base segment. Input starting with a
              // drive letter, such as "C:/x", discards the base path.
              if (!starts_with_windows_drive_letter(rest(p_))) {
                shorten_path();
              } else {
                segments_.clear();
              }
              state = State::path;
              --p_;
            }
          } else {
            state = State::path;
            --p_;
          }
          break;

        case State::file_slash:
          if (c == '/' || c == '\\') {
            state = State::file_host;
          } else {
            if (base_ && base_->scheme == "file") {
              url_.host = base_->host;
              const auto base_segments = path_segments(*base_);
              if (!starts_with_windows_drive_letter(rest(p_)) && !base_segments.empty() &&
                  normalized_windows_drive_letter(base_segments[0])) {
                segments_.push_back(base_segments[0]);
              }
            }
            state = State::path;
            --p_;
          }
          break;

        case State::file_host:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p_;
            if (windows_drive_letter(buffer)) {
              state = State::path;  // the buffer becomes the first path segment
            } else if (buffer.empty()) {
              url_.host = "";
              state = State::path_start;
            } else {
              auto host = parse_host(buffer, false);
              if (!host) return std::nullopt;
              // "localhost" is stored as the empty host.
              url_.host = (*host == "localhost") ? "" : std::move(*host);
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::path_start:
          // Special schemes consume one slash or backslash here. For other schemes, a '?' or '#'
          // right after the authority starts the query or fragment, and kEof leaves the path
          // empty.
          if (special()) {
            state = State::path;
            if (c != '/' && c != '\\') --p_;
          } else if (c == '?') {
            url_.query = "";
            state = State::query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            state = State::path;
            if (c != '/') --p_;
          }
          break;

        case State::path: {
          const bool slash = c == '/' || (special() && c == '\\');
          if (c == kEof || slash || c == '?' || c == '#') {
            // ".." drops the last segment. When it ends the path, an empty segment is added, so
            // "/a/.." gives "/".
            if (double_dot(buffer)) {
              shorten_path();
              if (!slash) segments_.emplace_back();
            } else if (single_dot(buffer) && !slash) {
              segments_.emplace_back();
            } else if (!single_dot(buffer)) {
              // The first segment of a file URL, "c|", is stored as "c:".
              if (url_.scheme == "file" && segments_.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
              segments_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url_.query = "";
              state = State::query;
            } else if (c == '#') {
              url_.fragment = "";
              state = State::fragment;
            }
          } else {
            append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::path);
          }
          break;
        }

        case State::opaque_path:
          if (c == '?') {
            url_.query = "";
            state = State::query;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::fragment;
          } else if (c == ' ') {
            // A space right before the query or fragment would be lost if they
            // were later removed, so it is kept encoded there.
            const int next = at(p_ + 1);
            opaque_path_ += (next == '?' || next == '#') ? "%20" : " ";
          } else if (c != kEof) {
            // Only C0 controls, DEL and non-ASCII bytes are encoded. A space not followed by '?'
            // or '#' stays raw.
            append_encoded(opaque_path_, static_cast<unsigned char>(c), EncodeSet::c0_control);
          }
          break;

        case State::query:
          if (c == '#' || c == kEof) {
            // The query is kept raw until it ends, then encoded in one pass. Special schemes also
            // encode "'".
            const EncodeSet set = special() ? EncodeSet::special_query : EncodeSet::query;
            for (char b : buffer) append_encoded(*url_.query, static_cast<unsigned char>(b), set);
            buffer.clear();
            if (c == '#') {
              url_.fragment = "";
              state = State::fragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::fragment:
          // The query state set the fragment to "" before this state is entered, so the
          // dereference has a value.
          if (c != kEof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
          break;
      }
      // A state that steps back on kEof brings p_ below size again. The end is then passed on
      // until a state handles it without stepping back.
      if (p_ >= size) break;
    }

    if (url_.opaque_path) {
      url_.path = std::move(opaque_path_);
    } else {
      url_.path.clear();
      // Each segment gets a leading '/', so ["a",""] gives "/a/" and no segments give an empty
      // path.
      for (const auto& segment : segments_) {
        url_.path += '/';
        url_.path += segment;
      }
    }
    return std::move(url_);
  }

 private:
  // Positions outside the input, including -1, read as kEof.
  int at(std::ptrdiff_t i) const {
    return (i >= 0 && i < static_cast<std::ptrdiff_t>(input_.size())) ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  // The start is clamped, so a position past the end gives an empty view.
  std::string_view rest(std::ptrdiff_t from) const {
    return std::string_view(input_).substr(std::min<std::size_t>(static_cast<std::size_t>(from), input_.size()));
  }
  bool special() const { return special_scheme(url_.scheme); }

  // Needs a non-null base_; only the relative states call it, and those are reached only with a
  // base.
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  void shorten_path() {
    if (url_.scheme == "file" && segments_.size() == 1 && normalized_windows_drive_letter(segments_[0])) return;
    if (!segments_.empty()) segments_.pop_back();
  }

  std::string input_;
  const Url* base_;
  // Signed, so that stepping back before position 0 can hold -1.
  std::ptrdiff_t p_ = 0;
  Url url_;
  // Holds non-opaque paths, while opaque_path_ holds opaque ones. Only the one that matches
  // url_.opaque_path is joined into url_.path.
  std::vector<std::string> segments_;
  std::string opaque_path_;
};

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
std::string clean_input(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (char c : input.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  // Invalid UTF-8 becomes U+FFFD, so the parser only ever sees valid UTF-8.
  return utf8_lossy(out);
}

}  // namespace

bool Url::special() const { return special_scheme(scheme); }

std::string Url::origin() const {
  // Only these schemes have an origin of scheme, host and port; "file" and every other scheme give
  // "null". A default port was already dropped by the parser, so it does not appear here.
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += ':' + std::to_string(*port);
    return out;
  }
  return "null";
}

std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    // Userinfo is written only when there is a host. The ':' appears only with a non-empty
    // password.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += ':' + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    out += "/.";  // keeps an empty first segment from reading as an authority
  }
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

// Falls back to the scheme's default, which is nullopt for schemes that have none.
std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::optional<Url> parse(std::string_view input, const Url* base) {
  // base may be null. Any failure in the state machine yields nullopt.
  return Parser(clean_input(input), base).run();
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Malformed sequences such as "%zz" or a trailing "%4" are kept as they are. Decoding can
    // produce any byte, including invalid UTF-8.
    if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Empty pieces, as from "a=1&&b=2", are skipped. A piece without '=' gets an empty value.
  for (std::string_view piece : split(input, '&')) {
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // '+' becomes a space before percent-decoding, so "%2B" still decodes to '+': "a+b=%2B" gives
    // ("a b", "+").
    for (char& c : name) c = (c == '+') ? ' ' : c;
    for (char& c : value) c = (c == '+') ? ' ' : c;
    // utf8_lossy turns any invalid bytes produced by decoding into U+FFFD.
    pairs.emplace_back(utf8_lossy(percent_decode(name)), utf8_lossy(percent_decode(value)));
  }
  return pairs;
}

std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Comparing addresses picks out the first pair. Every pair gets '=', even with an empty value,
    // so ("a b","c&d") gives "a+b=c%26d".
    if (&name != &pairs.front().first) out += '&';
    out += percent_encode(name, EncodeSet::form_urlencoded);
    out += '=';
    out += percent_encode(value, EncodeSet::form_urlencoded);
  }
  return out;
}

}  // namespace vorn::url
