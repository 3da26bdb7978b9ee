/*
 * Turns a relative text path into a canonical path that must lie under the folder's canonical
 * path. The text is screened before the disk is touched (NUL, a leading slash or backslash, a
 * drive prefix, any ".."), then split into names. The names are joined onto the canonical folder
 * and the result is canonicalized, which follows symlinks. A final prefix check therefore also
 * catches links that lead outside the folder.
 */
#include "platform/folder_guard.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"

namespace vorn {
namespace {

constexpr std::string_view outside = "path must be inside the folder";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "C:", "C:\x", "c:name": a drive on the platform these paths may come from.
bool starts_with_disk_designator(std::string_view text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  // The comparison is by component, so "/a/bc" does not count as inside "/a/b".
  return std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end()).first == prefix.end();
}

}  // namespace

Result<std::filesystem::path> resolve_inside_folder(const std::filesystem::path& folder,
                                                    std::string_view relative) {
  std::string_view text = trim_unicode(relative);
  if (text.find('\0') != std::string_view::npos || text.starts_with('/') ||
      text.starts_with('\\') || starts_with_disk_designator(text))
    return std::unexpected(std::string(outside));

  std::vector<std::string_view> names;
  while (!text.empty()) {
    std::size_t cut = text.find_first_of("/\\");
    std::string_view component = text.substr(0, cut);
    // ".." is refused even where it would stay inside, as in "x/../y".
    if (component == "..") return std::unexpected(std::string(outside));
    // Empty names from doubled separators and "." names are skipped, so "./a//b" becomes the names
    // a and b.
    if (!component.empty() && component != ".") names.push_back(component);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }

  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec || folder.empty()) return std::unexpected("the folder is no longer there");

  std::filesystem::path joined = root;
  for (auto name : names) joined /= std::filesystem::path(name);
  // canonical needs the path to exist, so a missing target fails here as "no such file".
  std::filesystem::path target = std::filesystem::canonical(joined, ec);
  if (ec) return std::unexpected("no such file");

  if (!path_starts_with(target, root)) return std::unexpected(std::string(outside));
  return target;
}

}  // namespace vorn
