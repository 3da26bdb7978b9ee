/*
 * Sends one portal request and turns the outcome into a PortalReply or a PortalAnswer. portal_call
 * checks the path against the allowlist. portal_send then checks the method, address and file
 * types before any network use and gets an access token. It makes at most two attempts: a 401 on
 * the first attempt, when a token was sent, drops the answer, refreshes the tokens and tries again
 * with the new one. Each attempt streams into an Exchange so the body limit can stop reading
 * early.
 */
#include "portal/sender.hpp"

#include <algorithm>
#include <span>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "auth/credential_store.hpp"
#include "auth/server_tokens.hpp"
#include "core/codec.hpp"
#include "core/event_sink.hpp"
#include "net/http_client.hpp"
#include "portal/allowlist.hpp"

namespace vorn {
namespace {

constexpr std::string_view kNoConnection = "No connection: check your network";
constexpr std::string_view kCutOff = "The answer was cut off";

// Uppercases ASCII letters only, so "patch" becomes "PATCH". Any other method, such as "HEAD",
// gives nullopt, which becomes a 400.
std::optional<std::string> upper_method(std::string_view method) {
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  for (std::string_view allowed : {"GET", "POST", "PUT", "PATCH", "DELETE"})
    if (upper == allowed) return upper;
  return std::nullopt;
}

std::string safe_file_name(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  return name;
}

// Names in a Content-Disposition header, escaped the way browsers do.
std::string disposition_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

// The form is written here rather than by the HTTP library, which would
// guess a content type from a file name where none was given.
std::string multipart_body(const PortalForm& form, const std::string& boundary) {
  std::string body;
  // Writes the boundary line and the name parameter; fields then close the part header, while
  // files first add a filename.
  auto open_part = [&](std::string_view name) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + disposition_text(name) + "\"";
  };
  for (const auto& [name, value] : form.fields) {
    open_part(name);
    body += "\r\n\r\n" + value + "\r\n";
  }
  for (const auto& file : form.files) {
    open_part(form.field);
    body += "; filename=\"" + disposition_text(safe_file_name(file.name)) + "\"\r\n";
    // No Content-Type line is written when the type is absent or empty.
    if (file.mime && !file.mime->empty()) body += "Content-Type: " + *file.mime + "\r\n";
    body += "\r\n";
    body += file.data;
    body += "\r\n";
  }
  // The closing delimiter ends the form.
  body += "--" + boundary + "--\r\n";
  return body;
}

// Builds one attempt's request; the body is made again for every attempt.
HttpRequest build_request(const PortalRequest& req, const std::string& method, const std::string& address,
                          const std::optional<std::string>& token) {
  HttpRequest http;
  http.method = method;
  http.url = address;
  http.timeout = req.timeout;
  http.header("Accept", "application/json");
  // Without a token no Authorization header is sent.
  if (token) bearer_header(http, *token);
  if (const Json* json = std::get_if<Json>(&req.body)) {
    http.json(*json);
  } else if (const PortalForm* form = std::get_if<PortalForm>(&req.body)) {
    // Sixteen random bytes give 32 lowercase hex characters after "vorn-", and each attempt gets a
    // new boundary.
    const std::string raw = random_bytes(16);
    const std::string boundary =
        "vorn-" + hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    http.header("Content-Type", "multipart/form-data; boundary=" + boundary);
    http.body = multipart_body(*form, boundary);
  }
  return http;
}

// Filled by one attempt's handlers and thrown away when a refresh retries.
struct Exchange {
  std::optional<int> status;  // set once the head arrived
  std::string content_type;
  std::string body;
  bool dropped_for_refresh = false;
  bool over_limit = false;
};

}  // namespace

PortalOutcome portal_send(const PortalRequest& req) {
  auto method = upper_method(req.method);
  if (!method) return std::unexpected(portal_error(400, "bad method"));
  auto address = portal_url(req.base, req.path);
  if (!address) return std::unexpected(portal_error(403, std::string(kNotAnAllowedAddress)));
  if (const PortalForm* form = std::get_if<PortalForm>(&req.body)) {
    // A set, non-empty type that is not a MIME type fails the whole request before any network
    // use.
    for (const auto& file : form->files)
      if (file.mime && !file.mime->empty() && !is_mime_type(*file.mime))
        return std::unexpected(portal_error(400, "bad file type"));
  }

  if (!req.client || !req.tokens) return std::unexpected(portal_error(0, std::string(kNoConnection)));
  auto token = access_token(*req.client, *req.tokens, req.base);
  // A token lookup error fails with status 0 and the lookup's own text.
  if (!token) return std::unexpected(portal_error(0, token.error()));
  std::optional<std::string> held = *token;

  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpRequest http = build_request(req, *method, *address, held);
    Exchange ex;
    // A refresh is tried only once and only when a token was sent, so a 401 on the second attempt
    // comes back as a failure answer.
    const bool may_refresh = attempt == 0 && held.has_value();
    HttpStreamHandlers handlers{
        .on_head =
            [&](const HttpHead& head) {
              ex.status = head.status;
              ex.content_type = reply_content_type(head.header("content-type"));
              // Returning false ends the exchange before its body is read.
              if (head.status == 401 && may_refresh) {
                ex.dropped_for_refresh = true;
                return false;
              }
              return true;
            },
        .on_body =
            [&](std::string_view chunk) {
              ex.body.append(chunk);
              // The chunk that crosses the limit is kept. With a limit of 10 and chunks of 8 and 5
              // bytes, the body holds 13 bytes and over_limit is set.
              if (req.body_limit && ex.body.size() > *req.body_limit) {
                ex.over_limit = true;
                return false;
              }
              return true;
            },
    };
    auto result = req.client->stream(http, handlers);

    if (ex.dropped_for_refresh) {
      auto fresh = refresh_tokens(*req.client, *req.tokens, req.base, *held);
      // A refresh error fails with status 0; a refresh that yields no tokens fails with 401 "Sign
      // in again".
      if (!fresh) return std::unexpected(portal_error(0, fresh.error()));
      if (!*fresh) return std::unexpected(portal_error(401, "Sign in again"));
      held = std::move(**fresh);
      continue;
    }
    const bool success = ex.status && *ex.status >= 200 && *ex.status <= 299;
    // Stopping at the limit is not a transport failure. Without a head the failure is a timeout or
    // no connection; with one, the body was cut off.
    if (!result && !ex.over_limit) {
      const HttpError& error = result.error();
      if (!ex.status) {
        if (error.is_timeout()) {
          // Whole seconds, truncated: a 30000 ms timeout reads "No answer after 30 seconds".
          auto seconds = std::chrono::duration_cast<std::chrono::seconds>(req.timeout).count();
          return std::unexpected(PortalAnswer{.status = 0,
                                              .detail = "No answer after " + std::to_string(seconds) + " seconds",
                                              .timeout = true});
        }
        return std::unexpected(portal_error(0, std::string(kNoConnection)));
      }
      return std::unexpected(portal_error(0, std::string(kCutOff)));
    }
    // A success past the limit still resolves, carrying over_limit so the caller can refuse it.
    if (success) return PortalReply{ex.content_type, std::move(ex.body), ex.over_limit};
    // A failure answer cut at the limit keeps no data: it no longer parses.
    return std::unexpected(answer_for_status(*ex.status, ex.over_limit ? std::string_view{} : ex.body));
  }
  return std::unexpected(portal_error(0, std::string(kCutOff)));  // not reached: attempt 1 always answers
}

PortalOutcome portal_call(const PortalRequest& req) {
  // The allowlist is checked first, so a refused path never reaches method or token handling.
  if (!portal_path_allowed(req.path)) return std::unexpected(portal_error(403, std::string(kNotAnAllowedAddress)));
  return portal_send(req);
}

PortalRequest portal_request(const AppState& st, std::string method, std::string path,
                             std::chrono::milliseconds timeout, PortalBody body) {
  // Shares the client and token store held by AppState; body_limit stays unset for the caller to
  // add.
  return PortalRequest{.client = st.client,
                       .tokens = st.token_store,
                       .base = server_base_url(st),
                       .method = std::move(method),
                       .path = std::move(path),
                       .timeout = timeout,
                       .body = std::move(body)};
}

void emit_auth_changed(const AppHandle& app, std::string_view status) {
  if (app.events) app.events->emit("auth-changed", Json{{"status", status}});
}

void check_signed_out(const AppHandle& app, const AppState& st, int status) {
  // Only a 401 with a token store present can report sign-out, and only when load finds nothing
  // stored for the server.
  if (status != 401 || !st.token_store) return;
  if (!st.token_store->load(server_base_url(st))) emit_auth_changed(app, "signed_out");
}

}  // namespace vorn
