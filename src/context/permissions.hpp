#pragma once
// Which calls the front end may make: the program's own permission manifest
// and the resolved table that the command channel enforces.
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct Permission {
  std::string identifier;  // "allow-fs-read", "deny-fs-read"
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

inline constexpr std::string_view kAppAclManifest = "__app-acl__";

// Two permissions per command, allow before deny, commands in table order.
const std::vector<Permission>& app_acl_permissions();

// The 75 keys the front end may call: the 72 commands, event listen/unlisten
// and window dragging; each granted to the window "main" on the app's own pages only.
const std::vector<std::string>& granted_command_keys();

struct CallOrigin {
  std::string window_label;
  bool own_page = false;  // the top frame of the program's own origin
};

// The permission check; refusal text "Command <key> not allowed by ACL".
bool command_permitted(std::string_view key, const CallOrigin& origin);
std::string acl_refusal(std::string_view key);

}  // namespace vorn
