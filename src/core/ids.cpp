/*
 * Checks ids and reads in-app addresses. app_route parses an address with url::parse and accepts
 * only the vorn scheme with a host that matches one of kRoutes in any letter case. It then trims
 * slashes from the path and keeps the path as the id only when valid_id accepts it.
 */
#include "core/ids.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "core/url.hpp"

namespace vorn {
namespace {

// Hosts are lowered before this list is searched, so an entry with a capital letter could never
// match.
constexpr std::array<std::string_view, 39> kRoutes = {
    "today",   "chat",      "work",       "library",    "assistant", "settings",  "browser",   "commitments",
    "running", "scheduled", "goals",      "projects",   "documents", "dashboards", "files",     "apps",
    "code",    "knows",     "connections", "businesses", "routines",  "help",      "home",      "needs-you",
    "approvals", "todos",   "briefs",     "brief",      "reminders", "docs",      "pages",     "accounts",
    "phone",   "memory",    "skills",     "reference",  "setup",     "tutorials", "organisation"};

// ASCII only: any byte of a multi-byte UTF-8 character fails, so such an id is refused whole.
bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

bool valid_id(std::string_view text) {
  // The limit counts bytes.
  if (text.empty() || text.size() > 80) return false;
  if (text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), id_char);
}

std::optional<AppRoute> app_route(std::string_view address) {
  auto url = url::parse(address);
  if (!url || url->scheme != "vorn" || !url->host) return std::nullopt;
  std::string host = ascii_lower(*url->host);
  if (std::find(kRoutes.begin(), kRoutes.end(), host) == kRoutes.end()) return std::nullopt;
  std::string_view path = url->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  AppRoute route{host, std::nullopt};
  if (!path.empty() && valid_id(path)) route.id = std::string(path);
  return route;
}

}  // namespace vorn
