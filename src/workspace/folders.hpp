#pragma once
// The list of working folders: adding one the person chose, and forgetting one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"

namespace vorn {

inline constexpr std::string_view kFolderDialogTitle = "Choose a working folder";

// Why a canonical folder is too broad to work in, or none when it may be used.
// `home` is the home folder as found in the environment (HOME, else USERPROFILE).
std::optional<std::string> too_broad_folder(const std::filesystem::path& canonical,
                                            const std::optional<std::filesystem::path>& home);

// The home folder from the environment, canonicalised when possible.
std::optional<std::filesystem::path> home_from_environment();

// The Folder now saved for `chosen`: the one already listed with the same
// path, or a new one appended. Saves settings.json in both cases.
Result<Folder> add_working_folder(AppState& st, const std::filesystem::path& chosen);

// Stops the folder's preview and removes every entry with that id, then saves.
Result<void> forget_working_folder(AppState& st, const std::string& folder_id);

}  // namespace vorn
