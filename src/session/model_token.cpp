/*
 * Fetches short-lived model tokens and keeps the latest one in memory. `fetch` runs under one
 * mutex: it returns the cached token while that token is more than a minute from expiry. Otherwise
 * it takes the person's access token from the token store and posts to the model-token endpoint,
 * trying once more with refreshed tokens after a 401. It then turns the status into a message, or
 * keeps the token once `check_model_token` accepts it, with an expiry from `model_token_lifetime`.
 */
#include "session/model_token.hpp"

#include <algorithm>

#include "auth/endpoints.hpp"
#include "auth/server_tokens.hpp"

namespace vorn {
namespace {

constexpr std::string_view kSignIn = "Sign in to Vorn to use Vorn's model";
constexpr std::string_view kSignInAgain = "Sign in to Vorn again to use Vorn's model";
constexpr std::string_view kNotOffered =
    "This Vorn doesn't offer its model to Vorn Desktop yet: choose your own OpenCode setup";
// Seconds before expiry at which a cached token counts as stale. Example: a token expiring at 1000
// and a clock at 950 gives 950 + 60 = 1010, which is not below 1000, so it is fetched again.
constexpr std::int64_t kFreshMargin = 60;

// A function-local static, built on first use and kept for the whole run; the constructor points
// an unset clock at it.
const Clock& the_system_clock() {
  static const SystemClock clock;
  return clock;
}

Result<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::string_view model_token_prefix() { return VORN_MODEL_TOKEN_PREFIX; }

bool check_model_token(std::string_view token, std::string_view prefix) {
  // Bytes 33 to 126 exclude space, control characters and anything outside ASCII.
  if (token.size() < 5 || token.size() > 511 || !token.starts_with(prefix)) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 33 && b <= 126;
  });
}

std::int64_t model_token_lifetime(const Json& answer) {
  if (!answer.is_object()) return 300;
  auto it = answer.find("expires_in");
  if (it == answer.end()) return 300;
  // Unsigned values are clamped as uint64, so one beyond the int64 range cannot overflow the cast.
  // Example: 7200 gives 3600, 10 gives 60, -5 or a float gives 300.
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 60, 3600));
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return std::clamp<std::int64_t>(it->get<std::int64_t>(), 60, 3600);
  return 300;
}

ModelTokenSource::ModelTokenSource(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &the_system_clock();
}

Result<std::string> ModelTokenSource::fetch(bool force, std::stop_token stop) {
  // The lock is held through both server requests, so callers run one at a time; one that waited
  // finds the new token at the check below unless it forces.
  std::lock_guard lock(mutex_);
  const Clock& clock = *options_.clock;
  // `force` skips even a fresh token; the proxy forces after its upstream answered 401.
  if (!force && token_ && expires_at_ > unix_now(clock) + kFreshMargin) return *token_;
  if (!options_.client || !options_.tokens) return failure(kSignIn);
  const HttpClient& client = *options_.client;
  TokenStore& store = *options_.tokens;
  const std::string& server = options_.server;

  auto access = access_token(client, store, server, clock);
  if (!access) return std::unexpected(access.error());
  // A missing access token, with no error, means nobody is signed in.
  if (!*access) return failure(kSignIn);
  std::string bearer = **access;

  HttpRequest request;
  request.method = "POST";
  request.url = server + std::string(endpoints::kModelToken);
  request.timeout = std::chrono::seconds(30);
  request.stop = stop;
  request.json(Json{{"assistant", options_.assistant ? Json(*options_.assistant) : Json(nullptr)}});

  HttpResult<HttpResponse> answer;
  for (int attempt = 1;; ++attempt) {
    // Each attempt starts from the unsigned request and adds the bearer current at that time.
    HttpRequest sent = request;
    bearer_header(sent, bearer);
    answer = client.send(sent);
    if (!answer) return std::unexpected(network_error_text(answer.error()));
    // At most two sends: a second 401 leaves the loop and becomes kSignInAgain below.
    if (answer->status != 401 || attempt == 2) break;
    auto fresh = refresh_tokens(client, store, server, bearer, clock);
    if (!fresh) return std::unexpected(fresh.error());
    if (!*fresh) return failure(kSignInAgain);
    bearer = **fresh;
  }

  // A body that does not parse counts as null, so only the status decides then.
  const Json body = parse_json(answer->body).value_or(Json(nullptr));
  std::optional<std::string> detail;
  if (body.is_object())
    if (auto it = body.find("detail"); it != body.end() && it->is_string()) detail = it->get<std::string>();
  const int status = answer->status;
  if (status == 404 || status == 405) return failure(kNotOffered);
  if (status == 401) return failure(kSignInAgain);
  // Example: a 503 without a string "detail" gives "Vorn's model isn't available just now (503)".
  if (status != 200)
    return std::unexpected(detail ? *detail : "Vorn's model isn't available just now (" + std::to_string(status) + ")");
  const Json* token = nullptr;
  if (body.is_object())
    if (auto it = body.find("token"); it != body.end() && it->is_string()) token = &*it;
  if (!token || !check_model_token(token->get_ref<const std::string&>(), options_.prefix))
    return failure(kAnswerNotUnderstood);
  token_ = token->get<std::string>();
  // The expiry is absolute Unix seconds, compared with the clock on the next call.
  expires_at_ = unix_now(clock) + model_token_lifetime(body);
  return *token_;
}

}  // namespace vorn
