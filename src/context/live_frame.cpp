/*
 * Serves the live-page frame document to the window "main" while the shared flag is on, with tight
 * headers and a policy letting only the app origin embed it; the document's origin placeholder is
 * rewritten before sending.
 */
#include "context/live_frame.hpp"

#include "context/origins.hpp"
#include "core/url.hpp"

namespace vorn {

// Read with load() on each request, so switching it affects the next frame load.
std::atomic<bool> live_frame_flag{false};

// Denies everything but inline scripts and styles and data: images and fonts; frame-ancestors
// names only the app origin.
std::string live_frame_policy() {
  return "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src data:; "
         "connect-src 'none'; media-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
         "object-src 'none'; manifest-src 'none'; form-action 'none'; base-uri 'none'; frame-ancestors " +
         std::string(kAppOrigin) + "; sandbox allow-scripts";
}

namespace {

std::string with_origin(std::string_view document) {
  static constexpr std::string_view kPlaceholder = "location.origin";
  const std::string quoted = "'" + std::string(kAppOrigin) + "'";
  std::string out;
  out.reserve(document.size() + 64);
  std::size_t from = 0;
  for (auto at = document.find(kPlaceholder); at != std::string_view::npos;
       at = document.find(kPlaceholder, from)) {
    out.append(document.substr(from, at - from));
    out.append(quoted);
    from = at + kPlaceholder.size();
  }
  out.append(document.substr(from));
  return out;
}

}  // namespace

SchemeResponse serve_live_page_frame(std::string_view view_label, std::string_view method,
                                     std::string_view address, std::string_view frame_document) {
  // Checked first, so another window gets 403 even with a bad method or address.
  if (view_label != "main" || !live_frame_flag.load()) return {.status = 403};
  if (method != "GET") return {.status = 405};
  auto url = url::parse(address);
  if (!url || !url->host || (*url->host != kLivePageHttpHost && *url->host != "localhost")) return {.status = 404};
  // Only the root path, written "/" or empty, without a query is served.
  if ((url->path != "/" && !url->path.empty()) || url->query) return {.status = 404};
  return {.status = 200,
          .headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Cache-Control", "no-cache"},
                      {"Referrer-Policy", "no-referrer"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"X-DNS-Prefetch-Control", "off"},
                      {"Permissions-Policy",
                       "camera=(), microphone=(), geolocation=(), payment=(), usb=(), serial=(), bluetooth=(), "
                       "hid=(), midi=(), display-capture=(), clipboard-read=(), clipboard-write=(), "
                       "publickey-credentials-get=(), screen-wake-lock=(), xr-spatial-tracking=()"},
                      {"Content-Security-Policy", live_frame_policy()}},
          .body = with_origin(frame_document)};
}

}  // namespace vorn
