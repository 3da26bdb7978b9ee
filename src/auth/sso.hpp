#pragma once
// Single sign-on in the system browser: the sign-in page, the exchange of the
// returned code, and the completion task that reports through "auth-changed".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.hpp"
#include "auth/pending.hpp"
#include "auth/sign_in.hpp"

namespace vorn {

struct AppState;

inline constexpr std::string_view kStartSignInAgain = "Start the sign-in again";
inline constexpr std::string_view kUnknownProvider = "unknown sign-in provider";

// The program's clock, or the system clock when the handle carries none.
const Clock& app_clock(const AppHandle& app);

// Every byte but ASCII letters and digits as "%XX" (upper-case hex).
std::string percent_encode_strict(std::string_view text);

// The server's sign-in page for "google", "microsoft" or "saml"; nothing for any other provider.
std::optional<std::string> sso_page_url(std::string_view base, std::string_view provider,
                                        std::string_view challenge, std::string_view state,
                                        const std::optional<std::string>& email);

// A copy of the record when at most 600 s have passed since it started.
std::optional<PendingSignIn> pending_sso_fresh(const PendingSignIn& pending,
                                               std::chrono::steady_clock::time_point now);

// The /token/sso body: {"code", "code_verifier", "state", "device", "code_2fa"?}.
Json sso_exchange_body(const PendingSignIn& flow, std::string_view code, const std::optional<std::string>& code_2fa,
                       const Json& device);

// POSTs the exchange to the flow's server. A signed_in answer comes back
// unstored: only commit_sso_sign_in stores it.
Result<SignInOutcome> exchange_sso_code(const HttpClient& client, const PendingSignIn& flow, std::string_view code,
                                        const std::optional<std::string>& code_2fa);

enum class SsoCommit { stored, superseded };

// Stores the answer's tokens for the flow's server and empties the slot, but
// only while the slot still holds this flow: a sign-out, a password sign-in or
// a newer single sign-on since the exchange began leaves nothing stored.
Result<SsoCommit> commit_sso_sign_in(AppState& st, const PendingSignIn& flow, Json answer, const Clock& clock);

// The completion task started by the deep-link handler for a callback's code.
void sso_finish_task(const AppHandle& app, std::shared_ptr<AppState> st, PendingSignIn flow, std::string code);

// The command bodies, after the window guard.
CommandResult sso_start(const AppHandle& app, AppState& st, std::string_view provider,
                        const std::optional<std::string>& email);
CommandResult sso_finish(const AppHandle& app, AppState& st, std::string_view code_2fa);

}  // namespace vorn
