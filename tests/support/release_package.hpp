#pragma once
// Release packages and per-user installs as the updater expects them.
#include <filesystem>
#include <string>

namespace vorn::testing {

// A gzip tarball with one top folder `top` holding bin/vorn-desktop, a copy
// of `program` (made executable); its bytes.
std::string make_release_tarball(const std::filesystem::path& scratch, const std::string& top,
                                 const std::filesystem::path& program);

// <root>/versions/<version>/bin/vorn-desktop (a copy of `program`) and
// <root>/current -> versions/<version>; gives the program's path.
std::filesystem::path make_user_install(const std::filesystem::path& root, const std::string& version,
                                        const std::filesystem::path& program);

}  // namespace vorn::testing
