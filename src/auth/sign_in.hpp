#pragma once
// The sign-in request and its answer, shared by password sign-in, two-step
// enrolment, single sign-on and the account changes.
#include <string>
#include <string_view>

#include "auth/credential_store.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace vorn {

class HttpClient;

enum class SignInKind { signed_in, two_factor, setup_two_factor };

struct SignInOutcome {
  SignInKind kind = SignInKind::signed_in;
  std::string enroll_token;  // setup_two_factor only; possibly empty
  Json body;                 // signed_in: the answer less its token keys; otherwise null
};

inline constexpr std::string_view kTwoStepRequired = "2fa_required";
inline constexpr std::string_view kTwoStepSetupRequired = "2fa_setup_required";

// Trimmed of white space, ASCII letters lower-cased: how an e-mail address is kept.
std::string normalise_email(std::string_view email);

// Reads a server answer without storing anything. For signed_in, `body` is
// the whole parsed answer, token keys included; the caller stores it.
Result<SignInOutcome> read_sign_in_answer(int status, std::string_view body);

// POSTs `body` to base + path and reads the answer; stores nothing.
Result<SignInOutcome> auth_request(const HttpClient& client, std::string_view base, std::string_view path,
                                   const Json& body);

// Stores the tokens an answer carries for `base` and gives the answer less its token keys.
Result<Json> store_issued(Json answer, TokenStore& store, std::string_view base, const Clock& clock);

// auth_request, then store_issued on a signed_in answer.
Result<SignInOutcome> auth_post(const Json& body, const HttpClient& client, TokenStore& store,
                                std::string_view base, std::string_view path, const Clock& clock);

// {"status": "signed_in" | "two_factor" | "setup_two_factor"}.
Json sign_in_result_json(SignInKind kind);

// The /login body: {"email", "password", "device", "code"?}.
Json sign_in_body(std::string_view email, std::string_view password, const std::optional<std::string>& code,
                  const Json& device);

}  // namespace vorn
