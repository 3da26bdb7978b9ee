/*
 * Runs the two-step enrolment that follows a "set up two-step sign-in" answer. The enrolment token
 * in AppState's pending_enroll slot is checked for freshness and for a matching e-mail, then sent
 * to the setup endpoint to get the authenticator secret, then sent again with the person's code to
 * the enable endpoint. Both commands copy the record under the slot's mutex and release the lock
 * before any network call. The finish stores the issued tokens only if the slot still holds that
 * same record, and then clears the slot. Otherwise it still returns the recovery codes, together
 * with a sign_in_again sentence.
 */
#include "auth/enroll.hpp"

#include "app/app_state.hpp"
#include "auth/device_info.hpp"
#include "auth/endpoints.hpp"
#include "auth/server_tokens.hpp"
#include "auth/sign_in.hpp"
#include "auth/sso.hpp"
#include "core/event_sink.hpp"
#include "core/text.hpp"
#include "macswitch/access_state.hpp"
#include "net/http_client.hpp"

namespace vorn {
namespace {

// Copies the record and leaves it in the slot, so a failed setup or a wrong code can be retried
// with the same enrolment.
std::optional<PendingEnroll> take_fresh(AppState& st, const std::optional<std::string>& email,
                                        std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(st.pending_enroll.mutex);
  if (!st.pending_enroll.value || !fresh_enroll_token(*st.pending_enroll.value, email, now)) return std::nullopt;
  return st.pending_enroll.value;
}

// Gives null for a non-object or a missing key, so a body that isn't JSON, or is an array, yields
// null members instead of throwing.
Json member_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return Json();
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

}  // namespace

std::optional<std::string> fresh_enroll_token(const PendingEnroll& pending, const std::optional<std::string>& email,
                                              std::chrono::steady_clock::time_point now) {
  if (!pending_fresh(pending.started, now)) return std::nullopt;
  if (email) {
    if (pending.email && *pending.email != normalise_email(*email)) return std::nullopt;
  } else if (pending.email) {
    return std::nullopt;
  }
  return pending.enroll_token;
}

Json enroll_setup_answer(std::string_view body) {
  Json answer = parse_json(body).value_or(Json());
  Json out = Json::object();
  out["secret"] = member_or_null(answer, "secret");
  out["otpauth_uri"] = member_or_null(answer, "otpauth_uri");
  return out;
}

CommandResult enroll_setup(const AppHandle& app, AppState& st, const std::optional<std::string>& email) {
  auto pending = take_fresh(st, email, app_clock(app).now_monotonic());
  if (!pending) return fail(std::string(kSignInAgainToEnroll));
  HttpRequest request;
  request.method = "POST";
  request.url = server_base_url(st) + std::string(endpoints::kEnrollSetup);
  request.json(Json{{"enroll_token", pending->enroll_token}});
  auto response = st.client->send(request);
  if (!response) return fail(network_error_text(response.error()));
  // Any 2xx counts as success even when the body lacks the members; enroll_setup_answer then gives
  // nulls for them.
  if (response->status >= 200 && response->status <= 299) return enroll_setup_answer(response->body);
  // A refusal shows the server's own detail string when there is one, else the generic sentence.
  Json refused = parse_json(response->body).value_or(Json());
  Json detail = member_or_null(refused, "detail");
  if (detail.is_string()) return fail(detail.get<std::string>());
  return fail(std::string(kCouldntStartTwoStep));
}

CommandResult enroll_finish(const AppHandle& app, AppState& st, std::string_view code,
                            const std::optional<std::string>& email) {
  const Clock& clock = app_clock(app);
  auto pending = take_fresh(st, email, clock.now_monotonic());
  if (!pending) return fail(std::string(kSignInAgainToEnroll));
  Json body = Json::object();
  body["enroll_token"] = pending->enroll_token;
  body["code"] = std::string(trim_unicode(code));
  body["device"] = device_info();
  const std::string base = server_base_url(st);
  auto outcome = auth_request(*st.client, base, endpoints::kEnrollEnable, body);
  if (!outcome) return fail(outcome.error());
  // A refusal that asks for a code again stored no tokens: it is a failure, and
  // the token stays so the person can try a further code.
  if (outcome->kind == SignInKind::two_factor) return fail(std::string(kEnrollCodeAgain));
  // Like the code-again case, this leaves the slot untouched. The message sends the person back to
  // sign-in.
  if (outcome->kind == SignInKind::setup_two_factor) return fail(std::string(kEnrollFromTheStart));

  // Two-step sign-in is on at the server now: its recovery codes reach the
  // person whatever happens to the tokens here.
  const bool issued_codes = outcome->body.is_object() && outcome->body.contains("recovery_codes");
  // When the answer has no recovery_codes, an empty array is returned, so the member is always
  // present.
  Json answer{{"recovery_codes", issued_codes ? outcome->body["recovery_codes"] : Json::array()}};
  {
    // Tokens are stored only while the slot still holds this enrolment: a
    // sign-out or a newer sign-in while the server answered keeps its effect.
    std::lock_guard lock(st.pending_enroll.mutex);
    const auto& slot = st.pending_enroll.value;
    // Both the token and the start time must match, so a newer record that happens to carry the
    // same token string, started later, is not taken for this one.
    if (!slot || slot->enroll_token != pending->enroll_token || slot->started != pending->started) {
      answer["sign_in_again"] = std::string(kEnrolledSignInAgain);
    } else {
      auto stored = store_issued(std::move(outcome->body), *st.token_store, base, clock);
      // With no recovery codes to show, a failed save is a plain failure and the slot is kept.
      // When codes were issued, the failure goes into sign_in_again so the codes still reach the
      // person.
      if (!stored && !issued_codes) return fail(stored.error());
      if (!stored)
        answer["sign_in_again"] = "Couldn't keep the sign-in (" + stored.error() + "). " + std::string(kEnrolledSignInAgain);
      // Reached after a successful save, or after a failed save when codes were issued. A later
      // finish then answers kSignInAgainToEnroll.
      st.pending_enroll.value.reset();
    }
  }
  // Runs on every path that returns the answer, including the superseded one, after the slot's
  // lock has been released.
  if (app.events) reset_mac_browser_state(st, *app.events);
  return answer;
}

}  // namespace vorn
