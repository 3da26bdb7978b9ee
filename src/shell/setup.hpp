#pragma once
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/setup.hpp"
#include "core/json.hpp"

namespace vorn::shell {

class Shell;

// Setup: the folders, the headless state with the credential stores and the
// HTTP client, deep links (registration and launch address) and the menu.
// Fails only as setup must.
Result<std::shared_ptr<AppState>> setup_app(Shell& shell, GtkWindow* main_window,
                                            const std::vector<std::string>& argv);

// A deep link brings the window forward and goes to the sign-in, connection
// or in-app route handling.
void deep_link_hook(Shell& shell, const std::string& url);

}  // namespace vorn::shell
