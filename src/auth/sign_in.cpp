/*
 * Sends the sign-in style POSTs and sorts their answers into three outcomes: signed in, needs a
 * two-step code, or needs two-step set-up. read_sign_in_answer does the sorting from the status
 * and the server's detail string. auth_request adds the network step. store_issued saves the
 * tokens of a signed-in answer and strips them from what is passed on. auth_post chains these
 * steps for callers that store at once.
 */
#include "auth/sign_in.hpp"

#include "auth/endpoints.hpp"
#include "auth/server_tokens.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace vorn {

std::string normalise_email(std::string_view email) { return ascii_lower(trim_unicode(email)); }

Result<SignInOutcome> read_sign_in_answer(int status, std::string_view body) {
  // Any 2xx with a JSON body counts as signed in; whether it actually carries tokens is checked
  // only by store_issued.
  if (status >= 200 && status <= 299) {
    auto parsed = parse_json(body);
    if (!parsed) return std::unexpected(std::string(kAnswerNotUnderstood));
    return SignInOutcome{SignInKind::signed_in, {}, std::move(*parsed)};
  }
  Json answer = parse_json(body).value_or(Json());
  std::string detail;
  if (answer.is_object()) {
    auto it = answer.find("detail");
    if (it != answer.end() && it->is_string()) detail = it->get<std::string>();
  }
  // A refusal without a string detail is reported by its status alone, for example "Vorn answered
  // 500".
  if (detail.empty()) return std::unexpected("Vorn answered " + std::to_string(status));
  // Both the status and the detail must match: a 403 carrying "2fa_required" falls through to a
  // plain failure with the detail as its message.
  if (status == 401 && detail == kTwoStepRequired) return SignInOutcome{SignInKind::two_factor, {}, Json()};
  if (status == 403 && detail == kTwoStepSetupRequired) {
    std::string token;
    auto it = answer.find("enroll_token");
    // An enroll_token that is missing or not a string leaves the token empty rather than failing.
    if (it != answer.end() && it->is_string()) token = it->get<std::string>();
    return SignInOutcome{SignInKind::setup_two_factor, std::move(token), Json()};
  }
  return std::unexpected(std::move(detail));
}

Result<SignInOutcome> auth_request(const HttpClient& client, std::string_view base, std::string_view path,
                                   const Json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(base) + std::string(path);
  request.json(body);
  auto response = client.send(request);
  if (!response) return std::unexpected(network_error_text(response.error()));
  return read_sign_in_answer(response->status, response->body);
}

Result<Json> store_issued(Json answer, TokenStore& store, std::string_view base, const Clock& clock) {
  auto issued = issued_from_json(answer);
  if (!issued) return std::unexpected(std::string(kAnswerNotUnderstood));
  // Tokens are saved before the answer is trimmed, so a failed save returns its error and no
  // answer is passed on.
  if (auto saved = store.save(base, tokens_from_issued(*issued, unix_now(clock))); !saved)
    return std::unexpected(saved.error());
  // An answer in array form holds only the four token values and is returned unchanged.
  if (answer.is_object()) {
    for (std::string_view key : {"access_token", "refresh_token", "expires_in", "device_id"})
      json_swap_remove(answer, key);
  }
  return answer;
}

Result<SignInOutcome> auth_post(const Json& body, const HttpClient& client, TokenStore& store,
                                std::string_view base, std::string_view path, const Clock& clock) {
  auto outcome = auth_request(client, base, path, body);
  // Failures and answers other than signed_in pass through untouched, with nothing stored.
  if (!outcome || outcome->kind != SignInKind::signed_in) return outcome;
  auto rest = store_issued(std::move(outcome->body), store, base, clock);
  if (!rest) return std::unexpected(rest.error());
  outcome->body = std::move(*rest);
  return outcome;
}

Json sign_in_result_json(SignInKind kind) {
  switch (kind) {
    case SignInKind::two_factor: return Json{{"status", "two_factor"}};
    case SignInKind::setup_two_factor: return Json{{"status", "setup_two_factor"}};
    case SignInKind::signed_in: break;
  }
  return Json{{"status", "signed_in"}};
}

Json sign_in_body(std::string_view email, std::string_view password, const std::optional<std::string>& code,
                  const Json& device) {
  Json body = Json::object();
  body["email"] = std::string(trim_unicode(email));
  body["password"] = std::string(password);
  body["device"] = device;
  if (code) {
    auto trimmed = trim_unicode(*code);
    // A blank code is left out of the body entirely instead of being sent as an empty string.
    if (!trimmed.empty()) body["code"] = std::string(trimmed);
  }
  return body;
}

}  // namespace vorn
