#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

// HOME when set, else USERPROFILE when set, else none; used unchanged.
std::optional<std::filesystem::path> home_folder();

// The working folder's path variants, longest first: the path as given, its
// canonical form and its "/private" twin, each without trailing "/". The
// output translators make reported paths relative to them.
std::vector<std::string> claude_folder_variants(const std::filesystem::path& folder);

}  // namespace vorn
