/*
 * Turns front-end box requests into checked HTTP calls to the box's own API. box_call_request
 * upper-cases the method, checks pid and path against the allow rules and decodes base64 uploads
 * under a size cap; box_send then resolves the box session, streams the answer while capping its
 * size, and on a 401 fetches a fresh session once and resends. box_call_answer shapes the returned
 * bytes for the front end.
 */
#include "boxes/box_send.hpp"

#include <algorithm>

#include "auth/server_tokens.hpp"
#include "boxes/box_texts.hpp"
#include "boxes/box_url.hpp"
#include "core/codec.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace vorn {
namespace {

PortalAnswer not_allowed(int status = 403) { return box_error(status, std::string(box_text::kNotAllowed)); }

std::optional<std::size_t> declared_length(const HttpHead& head) {
  auto value = head.header("content-length");
  // At most 19 digits always fits in 64 bits, so stoull cannot overflow; a longer value counts as
  // undeclared and the body cap below still applies.
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  if (!std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return static_cast<std::size_t>(std::stoull(*value));
}

HttpRequest build_request(const BoxSend& send, const std::string& address, const std::string& token) {
  HttpRequest http;
  http.method = send.method;
  http.url = address;
  http.timeout = send.timeout;
  bearer_header(http, token);
  http.header("Accept", "application/json");
  if (send.ticket) http.header("x-opencode-ticket", "1");
  // A monostate body sends no body and no content type.
  if (const Json* json = std::get_if<Json>(&send.body)) {
    http.json(*json);
  } else if (const BoxBytes* raw = std::get_if<BoxBytes>(&send.body)) {
    http.header("Content-Type", "application/octet-stream");
    http.body = raw->bytes;
  }
  return http;
}

}  // namespace

std::expected<std::string, PortalAnswer> box_send(const BoxLink& link, const std::string& pid, const BoxSend& send) {
  // A method that is not an HTTP token is refused with 400 before any session is fetched.
  if (!is_http_token(send.method)) return std::unexpected(not_allowed(400));
  auto session = box_session(link, pid);
  if (!session) return std::unexpected(session.error());

  // Runs at most twice: the first attempt, and one resend after a 401.
  for (int attempt = 0;; ++attempt) {
    auto address = box_api_url(session->code_origin, send.path);
    if (!address) return std::unexpected(not_allowed());

    std::optional<int> status;
    std::string body;
    bool too_large = false;
    HttpStreamHandlers handlers{
        .on_head =
            [&](const HttpHead& head) {
              status = head.status;
              auto length = declared_length(head);
              // A declared length above the cap stops before any body is read.
              too_large = length && *length > kBoxAnswerLimit;
              return !too_large;
            },
        .on_body =
            [&](std::string_view chunk) {
              body.append(chunk);
              // Counting received bytes also covers answers with no or an understated
              // content-length.
              too_large = body.size() > kBoxAnswerLimit;
              return !too_large;
            },
    };
    auto result = link.client->stream(build_request(send, *address, session->token), handlers);
    // Tested first, so an answer stopped for size reports 413 rather than a transport failure.
    if (too_large) return std::unexpected(box_error(413, std::string(box_text::kTooLarge)));
    if (!result) {
      // A head had arrived, so the answer broke off midway.
      if (status) return std::unexpected(box_error(0, std::string(box_text::kCutOff)));
      if (result.error().is_timeout()) {
        PortalAnswer late = box_error(0, std::string(box_text::kTooSlow));
        late.timeout = true;
        return std::unexpected(late);
      }
      return std::unexpected(box_error(0, std::string(box_text::kNoAnswer)));
    }
    // The first 401 resolves a new session past the cache; a second forgets the cached one and
    // reports the session expired.
    if (*status == 401) {
      if (attempt > 0) {
        forget_box_session(*link.boxes, pid);
        return std::unexpected(box_error(401, std::string(box_text::kExpired)));
      }
      session = resolve_box_session(link, pid);
      if (!session) return std::unexpected(session.error());
      continue;
    }
    if (*status >= 200 && *status <= 299) return body;
    // Other statuses carry their number, e.g. 500 gives "(500)".
    return std::unexpected(box_error(*status, "The project’s agent said no (" + std::to_string(*status) + ")."));
  }
}

Json box_call_answer(std::string_view bytes, bool as_text) {
  if (as_text) return Json(utf8_lossy(bytes));
  if (bytes.empty()) return Json(nullptr);
  if (auto parsed = parse_json(bytes)) return std::move(*parsed);
  return Json(utf8_lossy(bytes));
}

std::expected<BoxSend, PortalAnswer> box_call_request(const std::string& pid, const BoxReq& req,
                                                      std::optional<std::int64_t> timeout_ms) {
  BoxSend send;
  // Clamped to 1 s through 300 s, 30 s by default: 500 becomes 1000 ms, 600000 becomes 300000 ms.
  send.timeout = std::chrono::milliseconds(timeout_ms ? std::clamp<std::int64_t>(*timeout_ms, 1000, 300000) : 30000);
  send.method = req.method;
  // ASCII-only upper-casing, so "get" is checked as "GET".
  std::transform(send.method.begin(), send.method.end(), send.method.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  if (!is_project_id(pid)) return std::unexpected(not_allowed());
  auto segments = split_box_path(req.path);
  if (!segments || !box_call_allowed(send.method, *segments)) return std::unexpected(not_allowed());
  send.path = req.path;
  // raw_b64 wins over body when both are given.
  if (req.raw_b64) {
    auto bytes = base64_decode(*req.raw_b64);
    if (!bytes) return std::unexpected(box_error(400, std::string(box_text::kFileUnreadable)));
    // The limit applies to the decoded bytes, not the base64 text.
    if (bytes->size() > kBoxUploadLimit) return std::unexpected(box_error(413, std::string(box_text::kFileTooLarge)));
    send.body = BoxBytes{std::move(*bytes)};
  } else if (req.body) {
    send.body = *req.body;
  }
  return send;
}

}  // namespace vorn
