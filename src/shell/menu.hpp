#pragma once
#include <gtk/gtk.h>

namespace vorn::shell {

class Shell;

// Builds the application menu into the window "main" (above its web view).
// False when it could not be built.
bool install_menu(Shell& shell, GtkWindow* window);

}  // namespace vorn::shell
