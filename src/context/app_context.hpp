#pragma once
// The program's built-in configuration: identity, the window "main", the
// content security policy, plugin settings and the embedded front end. Built
// once at start-up and never changed.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/assets.hpp"
#include "core/json.hpp"

namespace vorn {

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string product_name;
  std::string version_text;
  SemVer version;
  std::string identifier;  // also the credential store's service name
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string page;  // an asset path without the leading "/"
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focused = true, decorations = true;
  bool fullscreen = false, maximized = false;
};

// Directive -> one source text, in the order written.
using PolicyDirectives = std::vector<std::pair<std::string, std::string>>;

struct SecurityConfig {
  PolicyDirectives production;
  PolicyDirectives development;
  std::vector<std::string> capabilities;
};

struct AppContext {
  PackageInfo package;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  Json plugins;  // "deep-link", "updater"
  EmbeddedAssetTable assets;

  const WindowConfig& main_window() const { return windows.front(); }
  // The policy header of a page served from the asset table: the production
  // directives with the script hashes (and the page's inline hashes) added to script-src.
  std::string page_policy(std::string_view asset_path) const;
  // The updater's public key when it is a non-blank text.
  std::optional<std::string> updater_pubkey() const;
};

Result<std::unique_ptr<AppContext>> build_app_context(EmbeddedAssetTable assets);

// Runs build_app_context on a thread with an 8 MiB stack and waits for it.
// Ends the process as start-up requires when the thread or the build fails.
std::unique_ptr<AppContext> build_app_context_on_thread(EmbeddedAssetTable assets);

}  // namespace vorn
