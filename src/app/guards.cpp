/*
 * Refuses commands that did not come from the window labelled main, either in plain text or as a
 * 403 portal answer, and looks up a folder by id in the settings.
 */
#include "app/guards.hpp"

namespace vorn {

Result<void> require_main_window(std::string_view window_label) {
  if (window_label == kMainWindow) return {};
  return std::unexpected(std::string(kNotAllowedFromWindow));
}

Result<Folder> find_folder(const AppState& st, std::string_view folder_id) {
  // The scan runs under the settings lock, and the match is returned as a copy that outlives the
  // lock.
  std::lock_guard lock(st.settings.mutex);
  for (const auto& folder : st.settings.value.folders)
    if (folder.id == folder_id) return folder;
  return std::unexpected(std::string("that folder isn't in your list"));
}

std::optional<CommandResult> main_window_guard(const CallContext& call) {
  if (auto ok = require_main_window(call.caller.window_label); !ok) return fail(ok.error());
  return std::nullopt;
}

std::optional<CommandResult> main_window_guard_portal(const CallContext& call) {
  if (auto ok = require_main_window(call.caller.window_label); !ok)
    return fail(PortalAnswer{.status = 403, .detail = ok.error()});
  return std::nullopt;
}

}  // namespace vorn
