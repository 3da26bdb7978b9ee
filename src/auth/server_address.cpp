#include "auth/server_address.hpp"

#include "core/text.hpp"
#include "core/url.hpp"

namespace vorn {

bool is_local_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host.ends_with(".localhost") ||
         host.ends_with(".test") || host.ends_with(".local");
}

Result<std::optional<std::string>> normalise_server_address(const std::optional<std::string>& typed) {
  auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (!typed) return std::nullopt;
  std::string_view text = trim_unicode(*typed);
  if (text.empty()) return std::nullopt;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // Input made only of slashes, such as "///", is refused rather than taken as the default server.
  if (text.empty()) return refuse(kAddressPrompt);

  std::string candidate(text);
  if (!starts_with_ci(candidate, "http://") && !starts_with_ci(candidate, "https://")) {
    candidate = "https://" + candidate;
  }
  auto parsed = url::parse(candidate);
  if (!parsed) return refuse(kAddressPrompt);
  if ((!parsed->path.empty() && parsed->path != "/") || parsed->query || parsed->fragment ||
      !parsed->username.empty() || !parsed->password.empty()) {
    return refuse(kJustTheAddressPrompt);
  }
  if (!parsed->host || parsed->host->empty()) return refuse(kAddressPrompt);
  const std::string host = ascii_lower(*parsed->host);
  if (parsed->scheme == "http") {
    if (!is_local_host(host)) return refuse(kNeedsHttps);
  } else if (parsed->scheme != "https") {
    return refuse(kAddressPrompt);
  }
  std::string origin = parsed->scheme + "://" + host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

}  // namespace vorn
