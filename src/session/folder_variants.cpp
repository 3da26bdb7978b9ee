/*
 * Finds the home folder from the environment and lists the spellings a working folder's path can
 * take: as given, canonical, and its macOS "/private" twin. Duplicates are dropped and the list is
 * sorted longest first.
 */
#include "session/folder_variants.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/text.hpp"

namespace vorn {

std::optional<std::filesystem::path> home_folder() {
  // A HOME that is set but empty is still returned, as an empty path; USERPROFILE is then not
  // consulted.
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return std::filesystem::path(profile);
  return std::nullopt;
}

std::vector<std::string> claude_folder_variants(const std::filesystem::path& folder) {
  std::vector<std::string> variants;
  // Strips every trailing "/", so "/" becomes empty and is dropped; exact duplicates are skipped.
  auto add = [&](std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (!text.empty() && std::find(variants.begin(), variants.end(), text) == variants.end())
      variants.push_back(std::move(text));
  };
  std::string given = utf8_lossy(folder.native());
  add(given);
  std::error_code ec;
  // Fails for a folder that does not exist; then only the given path and its twin remain.
  auto canonical = std::filesystem::canonical(folder, ec);
  if (!ec) add(utf8_lossy(canonical.native()));
  // macOS reaches /tmp and /var through /private; keep both spellings.
  if (given.starts_with("/private/"))
    add("/" + given.substr(9));
  else if (given.starts_with("/tmp/") || given.starts_with("/var/"))
    add("/private" + given);
  // Stable, so equal lengths keep their order of adding. "/tmp/w" gives "/private/tmp/w"
  // (canonical and twin coincide) before "/tmp/w".
  std::stable_sort(variants.begin(), variants.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return variants;
}

}  // namespace vorn
