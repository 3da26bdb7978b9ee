/*
 * Checks tutorial file names and fetches one file with a streamed GET. The head handler records
 * the status and content type and accepts only 2xx heads. The body handler gathers bytes until the
 * size limit. The outcome is then judged in a fixed order.
 */
#include "portal/tutorial.hpp"

#include <algorithm>

#include "auth/endpoints.hpp"
#include "core/codec.hpp"
#include "net/http_client.hpp"
#include "portal/answers.hpp"

namespace vorn {

bool is_tutorial_file_name(std::string_view name) {
  // The last dot splits the name: "a.b.mp4" has the stem "a.b", which fails the character check.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view stem = name.substr(0, dot);
  std::string_view ext = name.substr(dot + 1);
  // ".mp4" has an empty stem and is refused; a stem of exactly 80 characters passes.
  if (stem.empty() || stem.size() > 80) return false;
  bool plain = std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  return plain && (ext == "mp4" || ext == "jpg" || ext == "vtt" || ext == "json");
}

std::string tutorial_mime(const std::optional<std::string>& header) {
  std::string kept = reply_content_type(header);
  // An empty header value counts as sent; only a missing or unreadable one is replaced.
  if (kept.empty() && !(header && header->empty())) return "application/octet-stream";
  return kept;
}

std::expected<Json, PortalAnswer> fetch_tutorial(const HttpClient& client, std::string_view base,
                                                 std::string_view name, std::chrono::milliseconds timeout) {
  HttpRequest http;
  http.method = "GET";
  http.url = std::string(base) + endpoints::tutorial(name);
  http.timeout = timeout;

  std::optional<int> status;
  std::string mime;
  std::string body;
  bool over_limit = false;
  HttpStreamHandlers handlers{
      .on_head =
          [&](const HttpHead& head) {
            status = head.status;
            mime = tutorial_mime(head.header("content-type"));
            // The value returned decides whether the body of this answer is read.
            return head.status >= 200 && head.status <= 299;
          },
      .on_body =
          [&](std::string_view chunk) {
            body.append(chunk);
            // Exactly 62914560 bytes still passes; one byte more sets over_limit.
            over_limit = body.size() > kTutorialSizeLimit;
            return !over_limit;
          },
  };
  auto result = client.stream(http, handlers);
  // No head at all means no connection. A non-2xx status is judged before size, and size before
  // the stream result, so a read stopped at the limit is reported as too large, not as cut off.
  if (!status) return std::unexpected(portal_error(0, "No connection: check your network"));
  if (*status < 200 || *status > 299) return std::unexpected(portal_error(*status, "That tutorial isn't here"));
  if (over_limit) return std::unexpected(portal_error(413, "That file is too large to show here"));
  if (!result) return std::unexpected(portal_error(0, "The answer was cut off"));
  // Base64 grows the data by about a third, so 60 MiB becomes about 80 MiB of text.
  return Json{{"mime", mime}, {"data_b64", base64_encode(body)}};
}

}  // namespace vorn
