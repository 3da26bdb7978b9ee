/*
 * Talks to the server's apps endpoints with the stored access token and reads the app list it
 * returns. apps_request sends one GET or DELETE and, on a 401, refreshes the token and sends once
 * more. publishing_unavailable makes its own GET of the list and reports only an explicit
 * "enabled": false. AppEntry converts one list item from and to JSON, and read_app_list applies it
 * to every item.
 */
#include "publish/published_apps.hpp"

#include "app/app_state.hpp"
#include "auth/server_tokens.hpp"

namespace vorn {
namespace {

// Base and path are joined as plain strings, so the path carries its own leading slash, as in
// "/api/portal/apps".
HttpRequest apps_http(std::string_view base, std::string_view method, std::string_view path, std::string_view token) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(base) + std::string(path);
  bearer_header(request, token);
  return request;
}

}  // namespace

// id, name and url are required strings. visibility and deployed_at may be missing or null, and
// otherwise must be a string and a number. Any other shape gives kAnswerNotUnderstood for the
// whole entry.
Result<AppEntry> AppEntry::from_json(const Json& value) {
  const Result<AppEntry> refused = std::unexpected(std::string(kAnswerNotUnderstood));
  if (!value.is_object()) return refused;
  AppEntry entry;
  for (auto [key, slot] : {std::pair{"id", &entry.id}, std::pair{"name", &entry.name}, std::pair{"url", &entry.url}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return refused;
    *slot = it->get<std::string>();
  }
  if (auto it = value.find("visibility"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return refused;
    entry.visibility = it->get<std::string>();
  }
  if (auto it = value.find("deployed_at"); it != value.end() && !it->is_null()) {
    if (!it->is_number()) return refused;
    entry.deployed_at = it->get<double>();
  }
  return entry;
}

// Absent optionals are written as explicit nulls, so all five keys are present in every output.
Json AppEntry::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["url"] = url;
  out["visibility"] = visibility ? Json(*visibility) : Json(nullptr);
  // Held as a float, so a whole number is written as 17.0.
  out["deployed_at"] = deployed_at ? Json(*deployed_at) : Json(nullptr);
  return out;
}

// A body that is not an object, or has no "apps", gives an empty list rather than an error; only
// an "apps" that is not an array, or a bad item, fails.
Result<std::vector<AppEntry>> read_app_list(const Json& body) {
  std::vector<AppEntry> entries;
  if (!body.is_object()) return entries;
  auto apps = body.find("apps");
  if (apps == body.end()) return entries;
  if (!apps->is_array()) return std::unexpected(std::string(kAnswerNotUnderstood));
  for (const Json& item : *apps) {
    auto entry = AppEntry::from_json(item);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<HttpResponse> apps_request(AppState& st, std::string_view base, std::string_view method,
                                  std::string_view path) {
  if (!st.client || !st.token_store) return std::unexpected(std::string("Sign in to Vorn first"));
  auto token = access_token(*st.client, *st.token_store, base);
  if (!token) return std::unexpected(token.error());
  if (!*token) return std::unexpected(std::string("Sign in to Vorn first"));
  auto answer = st.client->send(apps_http(base, method, path, **token));
  if (!answer) return std::unexpected(network_error_text(answer.error()));
  // Any status other than 401, including other error statuses, is returned for the caller to
  // judge.
  if (answer->status != 401) return std::move(*answer);

  auto fresh = refresh_tokens(*st.client, *st.token_store, base, **token);
  if (!fresh) return std::unexpected(fresh.error());
  if (!*fresh) return std::unexpected(std::string("Sign in to Vorn again"));
  // The resend's answer is final, even if it is another 401.
  auto again = st.client->send(apps_http(base, method, path, **fresh));
  if (!again) return std::unexpected(network_error_text(again.error()));
  return std::move(*again);
}

// Every failure along the way gives nothing: no sign-in, a network error, a non-2xx status or an
// unreadable body. So only a definite no from the server reports publishing as off.
std::optional<std::string> publishing_unavailable(AppState& st, std::string_view base) {
  if (!st.client || !st.token_store) return std::nullopt;
  auto token = access_token(*st.client, *st.token_store, base);
  if (!token || !*token) return std::nullopt;
  auto answer = st.client->send(apps_http(base, "GET", "/api/portal/apps", **token));
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto body = parse_json(answer->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto enabled = body->find("enabled");
  // A missing or non-boolean "enabled" counts as enabled.
  if (enabled != body->end() && enabled->is_boolean() && !enabled->get<bool>()) return std::string(kPublishingOff);
  return std::nullopt;
}

}  // namespace vorn
