#pragma once
// What the program keeps for itself (settings, caches, its instance folder):
// folders only this user may enter, files only this user may read.
#include <filesystem>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

// Makes `folder`, and each missing folder above it, with mode 0700; an
// existing `folder` of ours is narrowed to 0700. Fails (with the system's
// text) unless `folder` is then a folder, not a link, of ours that no one
// else may enter.
Result<void> make_private_folder(const std::filesystem::path& folder);

// Replaces `target` with `bytes` through `temporary`: created afresh with
// mode 0600 (never through a link or an existing file), synced, renamed into
// place. Errors are the system's text.
Result<void> replace_private_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                                  std::string_view bytes);

}  // namespace vorn
