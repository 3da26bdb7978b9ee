#include "platform/folder_guard.hpp"

#include <algorithm>
#include <vector>

namespace vorn {
namespace {

constexpr std::string_view outside = "path must be inside the folder";

// Length of a white-space character (the Unicode White_Space property) at
// the start of `text`, or 0.
std::size_t white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (text.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (text.size() < 3) return 0;
  unsigned cp = 0;
  if ((c & 0xf0) == 0xe0) cp = ((c & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
      cp == 0x202f || cp == 0x205f || cp == 0x3000)
    return 3;
  return 0;
}

// The same at the end of `text`.
std::size_t white_space_before_end(std::string_view text) {
  for (std::size_t len : {1, 2, 3}) {
    if (text.size() >= len && white_space_at(text.substr(text.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_before_end(text)) text.remove_suffix(n);
  return text;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "C:", "C:\x", "c:name": a drive on the platform these paths may come from.
bool starts_with_disk_designator(std::string_view text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  return std::mismatch(prefix.begin(), prefix.end(), path.begin(), path.end()).first == prefix.end();
}

}  // namespace

Result<std::filesystem::path> resolve_inside_folder(const std::filesystem::path& folder,
                                                    std::string_view relative) {
  std::string_view text = trim_white_space(relative);
  if (text.find('\0') != std::string_view::npos || text.starts_with('/') ||
      text.starts_with('\\') || starts_with_disk_designator(text))
    return std::unexpected(std::string(outside));

  std::vector<std::string_view> names;
  while (!text.empty()) {
    std::size_t cut = text.find_first_of("/\\");
    std::string_view component = text.substr(0, cut);
    if (component == "..") return std::unexpected(std::string(outside));
    if (!component.empty() && component != ".") names.push_back(component);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }

  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec || folder.empty()) return std::unexpected("the folder is no longer there");

  std::filesystem::path joined = root;
  for (auto name : names) joined /= std::filesystem::path(name);
  std::filesystem::path target = std::filesystem::canonical(joined, ec);
  if (ec) return std::unexpected("no such file");

  if (!path_starts_with(target, root)) return std::unexpected(std::string(outside));
  return target;
}

}  // namespace vorn
