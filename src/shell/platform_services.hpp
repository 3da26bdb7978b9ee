#pragma once
// The desktop services that commands reach through the application handle,
// realised with GTK, GIO and libnotify.
#include "app/command.hpp"

namespace vorn::shell {

class Shell;

// Events, dialogs, notifications and the badge, the opener and the clock.
AppHandle make_app_handle(Shell& shell);

}  // namespace vorn::shell
