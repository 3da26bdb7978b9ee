#pragma once
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"

namespace vorn::shell {

class Shell;

struct AppFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// $XDG_DATA_HOME/<identifier> else ~/.local/share/<identifier>; the cache the same
// under $XDG_CACHE_HOME or ~/.cache, else "cache" inside the data folder.
Result<AppFolders> app_folders(const std::string& identifier);

// The shell's part of setup around the headless state: the state, deep links
// (registration and launch address), the menu. Fails only as setup must.
Result<std::shared_ptr<AppState>> setup_app(Shell& shell, GtkWindow* main_window,
                                            const std::vector<std::string>& argv);

// A deep link brings the window forward and goes to the sign-in, connection
// or in-app route handling.
void deep_link_hook(Shell& shell, const std::string& url);

}  // namespace vorn::shell
