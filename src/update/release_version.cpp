/*
 * Parses semantic-version text into a ReleaseVersion and orders two of them. Parsing peels off the
 * build metadata after the first '+', then the pre-release after the first '-' of what remains,
 * then reads exactly three numeric core fields; split_dots cuts each part into pieces, and the
 * character checks validate every piece. Ordering compares the numeric triple first, then puts a
 * release after its own pre-releases, then compares pre-release identifiers pairwise with
 * compare_identifier.
 */
#include "update/release_version.hpp"

#include <algorithm>
#include <charconv>

namespace vorn {
namespace {

// Empty text is not numeric, so an empty piece is never taken for a number.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Rejecting empty text is what catches "1.0.0-", "1.0.0-a..b" or a trailing '+'.
bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Always gives at least one piece, and empty pieces where dots lead, trail or repeat: "1.2." gives
// "1", "2", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numeric identifiers order by value and before alphanumeric ones, which order as ASCII.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    // "10" against "9": sizes 2 and 1, so "10" orders after without comparing characters.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros, so length orders
    return a.compare(b) <=> 0;
  }
  // A numeric identifier orders before any alphanumeric one: "1" < "alpha".
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

// Example order: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0 < 1.0.1.
std::strong_ordering ReleaseVersion::operator<=>(const ReleaseVersion& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) return c;
  // A release orders after any of its pre-releases.
  if (pre_release.empty() || other.pre_release.empty())
    return pre_release.empty() <=> other.pre_release.empty();
  const std::size_t n = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) return c;
  // All shared identifiers equal: the longer list orders after, so "alpha" < "alpha.1".
  return pre_release.size() <=> other.pre_release.size();
}

Result<ReleaseVersion> parse_release_version(std::string_view text) {
  auto bad = [&] { return std::unexpected("not a semantic version: " + std::string(text)); };
  std::string_view rest = text;
  // The '+' is found first, so in "1.0.0+build-5" the dash belongs to the metadata and there is no
  // pre-release; the metadata is validated and then dropped.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(plus + 1)))
      if (!identifier_chars(part)) return bad();
    rest = rest.substr(0, plus);
  }
  ReleaseVersion v;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(dash + 1))) {
      // A numeric pre-release identifier with a leading zero, such as "01", is refused; "0" is
      // fine.
      if (!identifier_chars(part) || (all_digits(part) && part.size() > 1 && part[0] == '0')) return bad();
      v.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return bad();
  unsigned long long* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto part = core[static_cast<std::size_t>(i)];
    if (!all_digits(part) || (part.size() > 1 && part[0] == '0')) return bad();
    // A field too large for unsigned long long makes from_chars report result_out_of_range, which
    // is refused.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return bad();
  }
  return v;
}

}  // namespace vorn
