/*
 * Builds the package name and trusted comment that packaging writes, and checks a signature's
 * trusted comment against an offered release. The comment is cut into words on spaces and tabs;
 * the check passes only when one word is exactly the package name, one is "version:" followed by
 * exactly the offered version, and no word names any other version.
 */
#include "update/signed_release.hpp"

#include <vector>

#include "update/user_install.hpp"

namespace vorn {
namespace {

constexpr std::string_view kVersionKey = "version:";

// Runs of spaces or tabs give empty pieces, which are skipped.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find_first_of(" \t", start);
    const auto word = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!word.empty()) out.push_back(word);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string release_package_name(std::string_view version, std::string_view platform) {
  return std::string(kProgramName) + "-" + std::string(version) + "-" + std::string(platform) + ".tar.gz";
}

std::string release_trusted_comment(std::string_view version, std::string_view platform) {
  return release_package_name(version, platform) + " " + std::string(kVersionKey) + std::string(version);
}

Result<void> check_signed_release(std::string_view trusted_comment, std::string_view version,
                                  std::string_view platform) {
  const std::string package = release_package_name(version, platform);
  bool names_package = false, names_version = false, names_other_version = false;
  for (auto word : words_of(trusted_comment)) {
    if (word == package) names_package = true;
    // Comparison is exact text: a comment saying "version:1.2.0" does not match an offer of
    // "1.2.0+x", and "... version:1.2.0 version:1.1.0" fails on the second word.
    if (word.starts_with(kVersionKey)) (word.substr(kVersionKey.size()) == version ? names_version : names_other_version) = true;
  }
  if (names_package && names_version && !names_other_version) return {};
  // Only the first 200 characters of the comment go into the message.
  std::string shown(trusted_comment.substr(0, 200));
  return std::unexpected("the update's signature is for another release: it says \"" + shown +
                         "\", not the offered version " + std::string(version) + " (" + package + ")");
}

}  // namespace vorn
