#pragma once
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/setup.hpp"
#include "core/json.hpp"

namespace vorn::shell {

class Shell;

// Setup: the updater (when the build carries its key), the folders, the
// headless state with the credential stores and the HTTP client, deep links
// (registration and launch address) and the menu. Fails only as setup must.
// `hand_over` ends the program for an installed update (UpdaterRegistration).
Result<std::shared_ptr<AppState>> setup_app(Shell& shell, GtkWindow* main_window, const std::vector<std::string>& argv,
                                            std::function<Result<void>(const std::filesystem::path&)> hand_over);

// A deep link brings the window forward and goes to the sign-in, connection
// or in-app route handling.
void deep_link_hook(Shell& shell, const std::string& url);

}  // namespace vorn::shell
