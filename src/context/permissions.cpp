/*
 * Derives the permission manifest and the granted call keys from the command table, and checks
 * each call against a set built once from those keys, together with the caller's window and page.
 */
#include "context/permissions.hpp"

#include <algorithm>
#include <unordered_set>

#include "app/command_table.hpp"

namespace vorn {
namespace {

// Underscores become hyphens, so "fs_read" gives "fs-read".
std::string hyphenated(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

const std::vector<Permission>& app_acl_permissions() {
  static const std::vector<Permission> permissions = [] {
    std::vector<Permission> out;
    for (const auto& entry : command_table()) {
      // Allow and deny lists carry the raw command name; only the identifier is hyphenated.
      out.push_back({"allow-" + hyphenated(entry.name), {entry.name}, {}});
      out.push_back({"deny-" + hyphenated(entry.name), {}, {entry.name}});
    }
    return out;
  }();
  return permissions;
}

const std::vector<std::string>& granted_command_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& entry : command_table()) out.push_back(entry.name);
    out.push_back("plugin:event|listen");
    out.push_back("plugin:event|unlisten");
    out.push_back("plugin:window|start_dragging");
    out.push_back("plugin:window|close_reply");
    return out;
  }();
  return keys;
}

bool command_permitted(std::string_view key, const CallOrigin& origin) {
  // Holds views into the static key vector, which lives for the whole program, so the views stay
  // valid.
  static const std::unordered_set<std::string_view> granted = [] {
    std::unordered_set<std::string_view> s;
    for (const auto& k : granted_command_keys()) s.insert(k);
    return s;
  }();
  // A granted key still fails from any window but "main" or from outside the own page.
  return origin.own_page && origin.window_label == "main" && granted.contains(key);
}

std::string acl_refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

}  // namespace vorn
