#pragma once
// The desktop services that commands reach through the application handle,
// realised with GTK, GIO and libnotify.
#include <filesystem>
#include <optional>

#include "app/command.hpp"

typedef struct _GFile GFile;

namespace vorn::shell {

class Shell;

// Events, dialogs, notifications and the badge, the opener and the clock.
AppHandle make_app_handle(Shell& shell);

// What a dialog's chosen file gives a command: none when nothing was chosen,
// an empty path for a place without a local path (a network location), so the
// command can say it can't use it instead of taking it as cancelled.
std::optional<std::filesystem::path> chosen_place(GFile* file);

}  // namespace vorn::shell
