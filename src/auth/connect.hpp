#pragma once
// Connecting an outside account to an assistant: the server runs the
// provider's authorization, the browser returns through "vorn://connected".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.hpp"
#include "auth/pending.hpp"

namespace vorn {

struct AppState;

inline constexpr std::string_view kCantConnectAccount = "That account can't be connected";

bool connectable_provider(std::string_view provider);

// The app-start body: {"challenge", "app_state", "context_id", "label", "login_hint"}.
Json connect_start_body(std::string_view challenge, std::string_view state, const std::optional<std::string>& context_id,
                        const std::optional<std::string>& label, const std::optional<std::string>& login_hint);

// Whether the provider's address begins with base + "/oauth/" + provider + "/app?".
bool expected_connect_url(std::string_view url, std::string_view base, std::string_view provider);

// The command body, after the window guard.
CommandResult connect_begin(const AppHandle& app, AppState& st, std::string_view agent_id, std::string_view provider,
                            const std::optional<std::string>& context_id, const std::optional<std::string>& label,
                            const std::optional<std::string>& login_hint);

// Started by the deep-link handler with the browser's code; reports "account-connected".
void account_connected_task(const AppHandle& app, std::shared_ptr<AppState> st, PendingConnect flow,
                            std::string code);

}  // namespace vorn
