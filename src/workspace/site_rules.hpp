#pragma once
// Which folder of a working folder holds the built site, and which of its
// files belong to it. Shared by the preview and publishing; no state.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

// The canonical site folder: the named sub-path, or the one found by the fixed search.
Result<std::filesystem::path> find_site_folder(const std::filesystem::path& folder,
                                               const std::optional<std::string>& sub_path);

// Holds both "worker.config.json" and "bundle/index.js".
bool is_worker_build(const std::filesystem::path& folder);

// Hidden files, dependency and cache folders, keys and certificates stay out.
bool publish_skips(const std::filesystem::path& relative);
// The same for a path given as its names, as a request's path is split.
bool publish_skips(std::span<const std::string> components);

// True when some path along `relative` below `base` is itself a link.
bool path_has_link(const std::filesystem::path& base, const std::filesystem::path& relative);

}  // namespace vorn
