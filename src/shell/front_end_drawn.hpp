#pragma once
// When the window "main" has first shown the front end: the moment a new
// version may say it is up.
#include <functional>

#include "shell/shell.hpp"

namespace vorn::shell {

// Calls `drawn` once, on the GTK thread, when the window "main" has loaded
// the app's page and painted a frame after it; never when the page failed to
// load. Call before the main loop runs.
void when_front_end_drawn(Shell& shell, std::function<void()> drawn);

}  // namespace vorn::shell
