#pragma once
#include "core/os_error.hpp"
// Paths inside a working folder: the check that a relative path stays inside,
// and opening what it names so that a link swapped in after the check cannot
// lead anywhere else.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"

namespace vorn {

inline constexpr std::string_view kOutsideFolder = "path must be inside the folder";
inline constexpr std::string_view kFolderGone = "the folder is no longer there";
inline constexpr std::string_view kNoSuchFile = "no such file";
inline constexpr std::string_view kLinkOnTheWay = "a link lies on the way";

// The operating system's message for `err` followed by its number.

// An existing entry inside a canonical folder, as found at the time of the check.
struct InsidePath {
  std::filesystem::path folder;       // canonical
  std::filesystem::path target;       // canonical, inside `folder`
  std::vector<std::string> components;  // of `target` below `folder`; empty for the folder itself
};

// The components of a relative path as the front end writes it (either slash
// separates); refuses anything but plain names and ".". Touches no file.
Result<std::vector<std::string>> split_relative(std::string_view relative);

// `resolve_inside_folder`, keeping the canonical folder and the components
// below it for opening. Errors: kOutsideFolder, kFolderGone, kNoSuchFile.
Result<InsidePath> resolve_in_folder(const std::filesystem::path& folder, std::string_view relative);

// Opens `components` below the folder descriptor without following any link,
// never leaving the folder. A link found there now (swapped in since the
// check) gives kOutsideFolder; a missing entry kNoSuchFile.
Result<UniqueFd> open_below(int folder_fd, const std::vector<std::string>& components, int flags);

// Opens `components` below the folder descriptor in one step when no link
// lies on the way, so they are the target's own: the check and the opening
// at once. kLinkOnTheWay when one does, or when the kernel cannot open that
// way: the caller then resolves the path (`resolve_in_folder`).
Result<UniqueFd> open_below_without_links(int folder_fd, const std::vector<std::string>& components, int flags);

// Opens the canonical folder, then the checked target below it.
Result<UniqueFd> open_inside(const InsidePath& path, int flags);

// The components joined with "/", each decoded with replacement.
std::string display_path(const std::vector<std::string>& components);

}  // namespace vorn
