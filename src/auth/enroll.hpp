#pragma once
// Two-step enrolment with the token a "set up two-step sign-in" answer left.
#include <optional>
#include <string>
#include <string_view>

#include "app/command.hpp"
#include "auth/pending.hpp"

namespace vorn {

struct AppState;

inline constexpr std::string_view kSignInAgainToEnroll = "Sign in again to set up two-step sign-in";
inline constexpr std::string_view kCouldntStartTwoStep = "Couldn't start two-step sign-in";
// Refusals of the finish that ask for a code, or for a set-up, once more.
inline constexpr std::string_view kEnrollCodeAgain = "That code didn't finish the set-up: enter the current code from your authenticator";
inline constexpr std::string_view kEnrollFromTheStart = "Two-step sign-in has to be set up from the start: sign in again";
// Enrolment done at the server, but this computer is not signed in.
inline constexpr std::string_view kEnrolledSignInAgain =
    "Two-step sign-in is on. Keep your recovery codes, then sign in again";

// The token when the record is fresh and the e-mail argument fits it: a record
// from a password sign-in wants the same address, one from single sign-on any.
std::optional<std::string> fresh_enroll_token(const PendingEnroll& pending, const std::optional<std::string>& email,
                                              std::chrono::steady_clock::time_point now);

// {"secret", "otpauth_uri"} from a 2xx setup answer body (null when absent or not JSON).
Json enroll_setup_answer(std::string_view body);

// The command bodies, after the window guard. The finish answers the recovery
// codes whenever the server issued them, with "sign_in_again" (a sentence)
// when no tokens could be kept for them.
CommandResult enroll_setup(const AppHandle& app, AppState& st, const std::optional<std::string>& email);
CommandResult enroll_finish(const AppHandle& app, AppState& st, std::string_view code,
                            const std::optional<std::string>& email);

}  // namespace vorn
