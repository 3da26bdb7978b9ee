#pragma once
// What a release's signature says it is. scripts/package signs each package
// with the trusted comment "<package name> version:<version>", and that
// comment is covered by the signature: an offer is taken only when the
// comment names the very version and package the manifest offers, so a
// genuinely signed older package can't be passed off as a newer one.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

// "vorn-desktop-<version>-<platform>.tar.gz", as scripts/package names it.
std::string release_package_name(std::string_view version, std::string_view platform);

// The trusted comment scripts/package writes for that release.
std::string release_trusted_comment(std::string_view version, std::string_view platform);

// Fails unless the comment names the package of `version` for `platform`
// and says "version:<version>" (and no other version).
Result<void> check_signed_release(std::string_view trusted_comment, std::string_view version,
                                  std::string_view platform);

}  // namespace vorn
