#pragma once
// Sign-out and the account changes that end with new tokens.
#include <string_view>

#include "app/command.hpp"

namespace vorn {

struct AppState;

// Sends a change through the portal sender and stores the tokens its answer
// carries; gives the answer less its token keys.
std::expected<Json, PortalAnswer> portal_post_tokens(AppState& st, const Clock& clock, std::string_view path,
                                                     Json body);

// The command bodies, after the window guard.
CommandResult account_change(const AppHandle& app, AppState& st, std::string_view path, Json body);
CommandResult sign_out(const AppHandle& app, AppState& st);

}  // namespace vorn
