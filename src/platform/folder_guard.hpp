#pragma once
// Turns a path named relative to a working folder into a real path inside it.
#include <filesystem>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

// Gives the canonical path of the named file or folder, or one of
// "path must be inside the folder", "the folder is no longer there",
// "no such file" — checked in that order; the text itself is judged before
// the disk is touched. The empty text names the folder itself. Slash and
// backslash both separate components.
Result<std::filesystem::path> resolve_inside_folder(const std::filesystem::path& folder,
                                                    std::string_view relative);

}  // namespace vorn
