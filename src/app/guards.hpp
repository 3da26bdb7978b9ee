#pragma once
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/command.hpp"

namespace vorn {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kNotAllowedFromWindow = "not allowed from this window";

Result<void> require_main_window(std::string_view window_label);
Result<Folder> find_folder(const AppState& st, std::string_view folder_id);

// The guard as a failed command answer, text form or PortalAnswer form.
std::optional<CommandResult> main_window_guard(const CallContext& call);
std::optional<CommandResult> main_window_guard_portal(const CallContext& call);

}  // namespace vorn
