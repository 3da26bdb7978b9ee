/*
 * Sends one site deployment to the server and turns the reply into either a published-app record
 * or a sentence for the person. send_deployment gets the stored access token and builds two
 * lambdas. The attempt lambda builds a new form from the walked files on every call. The refresh
 * lambda swaps a refused token for a new one. Both go to send_with_resends, which allows one
 * resend after a failed connection and one after a 401. A 200 or 201 body goes through
 * read_published, which keeps the server's name and address but reports the local file and skipped
 * counts; any other status goes through publish_refusal.
 */
#include "publish/deploy_upload.hpp"

#include "app/app_state.hpp"
#include "auth/server_tokens.hpp"
#include "publish/deploy_form.hpp"

namespace vorn {

// "app" and "url" must be strings, while "deploy_id" and "visibility" may be strings, null or
// absent, and both of the last two are written as null when absent; any other shape gives
// kAnswerNotUnderstood. E.g. {"app":"a","url":"u","files":3} gives app, url, two nulls and the
// caller's counts in place of 3.
Result<Json> read_published(std::string_view body, std::size_t files, std::uint64_t skipped) {
  // One error value, returned by every check that finds the wrong shape.
  const Result<Json> wrong = std::unexpected(std::string(kAnswerNotUnderstood));
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return wrong;
  const Json& answer = *parsed;
  Json out = Json::object();
  for (const char* key : {"app", "url"}) {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return wrong;
    out[key] = *it;
  }
  for (const char* key : {"deploy_id", "visibility"}) {
    auto it = answer.find(key);
    if (it != answer.end() && !it->is_null() && !it->is_string()) return wrong;
    out[key] = it == answer.end() ? Json(nullptr) : *it;
  }
  // Checked for their form only: the result carries the local counts.
  for (const char* key : {"files", "skipped"}) {
    auto it = answer.find(key);
    // A negative or fractional count, or a string, refuses the whole answer even though its value
    // is never used.
    if (it != answer.end() && !it->is_number_unsigned()) return wrong;
  }
  out["files"] = files;
  out["skipped"] = skipped;
  return out;
}

// For the statuses that allow it, a string "detail" in a JSON object body replaces the built-in
// wording; a body that isn't JSON keeps the built-in text.
std::string publish_refusal(int status, std::string_view body) {
  std::optional<std::string> detail;
  if (auto parsed = parse_json(body); parsed && parsed->is_object())
    if (auto it = parsed->find("detail"); it != parsed->end() && it->is_string()) detail = it->get<std::string>();
  auto detail_or = [&](std::string fallback) { return detail ? *detail : std::move(fallback); };
  switch (status) {
    // 401, 404 and 405 keep fixed wording whatever the body says.
    case 401: return "Sign in to Vorn again to publish";
    case 403: return detail_or("Your Vorn account can't publish apps");
    case 404:
    case 405: return "This Vorn doesn't take published apps yet";
    case 409: return detail_or("That name is taken: choose another");
    case 413: return detail_or("The site is too large to publish");
    case 429: return detail_or("That's a lot of publishing: try again in a while");
    default: break;
  }
  // Another success is an answer this program cannot read, not a failure.
  if (status >= 200 && status <= 299) return std::string(kAnswerNotUnderstood);
  // E.g. a 500 with no detail reads "Publishing failed (500)".
  return detail_or("Publishing failed (" + std::to_string(status) + ")");
}

// Each flag caps its kind of retry at one, so there are at most three attempts, with the connect
// resend and the refresh in either order.
Result<HttpResponse> send_with_resends(const DeployAttempt& attempt, const DeployRefresh& refresh, std::string token) {
  bool resent = false;
  bool refreshed = false;
  for (;;) {
    auto sent = attempt(token);
    // An outer error comes from the attempt itself, such as a file that didn't match its check
    // while it was sent, and is never retried.
    if (!sent) return std::unexpected(sent.error());
    if (!*sent) {
      // Only a request that never had a connection goes again: once bytes
      // are out, a second POST could make a second deployment.
      if (sent->error().kind == HttpErrorKind::connect && !resent) {
        resent = true;
        continue;
      }
      return std::unexpected(network_error_text(sent->error()));
    }
    // Only the first 401 leads to a refresh; a second 401 is returned as the answer, and
    // publish_refusal turns it into the sign-in text.
    if ((*sent)->status == 401 && !refreshed) {
      refreshed = true;
      auto fresh = refresh(token);
      if (!fresh) return std::unexpected(fresh.error());
      // A refresh that yields no token means the person has to sign in again.
      if (!*fresh) return std::unexpected(std::string("Sign in to Vorn again to publish"));
      token = std::move(**fresh);
      continue;
    }
    return std::move(**sent);
  }
}

Result<Json> send_deployment(AppState& st, const std::string& base, const PublishArgs& args, const SiteFiles& site,
                             std::chrono::milliseconds timeout) {
  if (!st.client || !st.token_store) return std::unexpected(std::string("Sign in to Vorn to publish"));
  auto token = access_token(*st.client, *st.token_store, base);
  if (!token) return std::unexpected(token.error());
  if (!*token) return std::unexpected(std::string("Sign in to Vorn to publish"));

  const std::string address = base + "/api/portal/apps/" + args.app + "/deploys";
  // Each call builds a new manifest and DeployForm, because a form's parts and its failure record
  // belong to a single attempt and live only across this send.
  auto attempt = [&](const std::string& bearer) -> Result<HttpResult<HttpResponse>> {
    auto form = DeployForm::build(build_manifest(args, site.files), site);
    if (!form) return std::unexpected(form.error());
    HttpRequest request;
    request.method = "POST";
    request.url = address;
    request.multipart = form->fields();
    request.timeout = timeout;
    request.fresh_connection = true;
    bearer_header(request, bearer);
    auto answer = st.client->send(request);
    // Checked after the send: if a file failed to match its check while it streamed, that text
    // replaces whatever the server answered.
    if (auto failed = form->failure()) return std::unexpected(*failed);
    return answer;
  };
  auto refresh = [&](const std::string& refused) { return refresh_tokens(*st.client, *st.token_store, base, refused); };

  auto answer = send_with_resends(attempt, refresh, std::move(**token));
  if (!answer) return std::unexpected(answer.error());
  // Only 200 and 201 count as published; any other 2xx falls through to publish_refusal, which
  // calls it an answer not understood.
  if (answer->status == 200 || answer->status == 201)
    return read_published(answer->body, site.files.size(), site.skipped);
  return std::unexpected(publish_refusal(answer->status, answer->body));
}

}  // namespace vorn
