#pragma once
// Release versions in semantic-version order: major.minor.patch, an optional
// pre-release ("-beta.2", ordered before the release) and build metadata
// ("+abc", ignored when ordering).
#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vorn {

struct ReleaseVersion {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::strong_ordering operator<=>(const ReleaseVersion& other) const;
  bool operator==(const ReleaseVersion& other) const { return (*this <=> other) == 0; }
};

Result<ReleaseVersion> parse_release_version(std::string_view text);

}  // namespace vorn
