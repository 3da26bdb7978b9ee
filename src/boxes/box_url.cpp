/*
 * Validates box addresses in two directions: origins the server hands back for a project go
 * through check_box_url, and API paths from the front end go through split_box_path,
 * box_call_allowed and box_api_url. The last joins the path to the code origin and keeps it only
 * if URL parsing changes nothing; box_pty_ws_url builds the terminal socket address from the
 * origin's host and port alone.
 */
#include "boxes/box_url.hpp"

#include <algorithm>

#include "auth/server_tokens.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace vorn {
namespace {

bool is_hex_lower(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// OR with 0x20 folds ASCII upper-case letters to lower case, so 'A' (0x41) becomes 'a' (0x61) and
// both cases of a-f pass.
bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// A serialised host that the URL parser made an IPv4 address.
bool is_ipv4_host(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool local_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || (is_ipv4_host(host) && host.starts_with("127."));
}

bool box_host(std::string_view host, BoxUrlKind kind, std::string_view server) {
  // Bracketed IPv6 and IPv4 hosts never qualify as box hosts; only names with at least one dot go
  // on.
  if (host.starts_with('[') || is_ipv4_host(host)) return false;
  const auto dot = host.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view label = host.substr(0, dot), rest = host.substr(dot + 1);
  const std::string_view prefix = kind == BoxUrlKind::code ? "code-" : "preview-";
  // The first label must be the prefix plus exactly ten lower-case hex digits, e.g.
  // "code-0a1b2c3d4e" has 5 + 10 = 15 characters.
  if (label.size() != prefix.size() + 10 || !label.starts_with(prefix) || !is_hex_lower(label.substr(prefix.size())))
    return false;
  // For the default server the rest of the host must equal the build's apps domain; any other
  // server accepts any rest with an inner dot, so "x.y" passes while "local" and ".x.y" do not.
  if (server == default_server()) return rest == box_apps_domain();
  return rest.find('.') != std::string_view::npos && !rest.starts_with('.') && !rest.ends_with('.');
}

bool has_encoded_byte(std::string_view text) {
  // Applied after one decoding, so a segment written as "%252e" decodes to "%2e" and is refused
  // for still holding an encoded byte.
  for (std::size_t i = 0; i + 2 < text.size(); ++i)
    if (text[i] == '%' && is_hex(text[i + 1]) && is_hex(text[i + 2])) return true;
  return false;
}

bool has_space_or_control(std::string_view text) {
  return has_control_char(text) || text.find(' ') != std::string_view::npos;
}

// Pieces of `text` between any of the separators.
std::vector<std::string_view> pieces(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find_first_of(separators, start);
    // Empty pieces are kept: "a//b" gives "a", "", "b", and an empty text gives one empty piece.
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

}  // namespace

std::string_view box_apps_domain() { return VORN_APPS_DOMAIN; }

std::optional<url::Url> check_box_url(std::string_view address, BoxUrlKind kind, std::string_view server) {
  auto parsed = url::parse(address);
  if (!parsed || !parsed->host) return std::nullopt;
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->fragment) return std::nullopt;
  const std::string& host = *parsed->host;
  if (parsed->scheme == "http") {
    if (local_host(host) && server.starts_with("http://")) return parsed;
    return std::nullopt;
  }
  if (parsed->scheme == "https" && !parsed->port && box_host(host, kind, server)) return parsed;
  return std::nullopt;
}

std::optional<std::vector<std::string>> split_box_path(std::string_view path) {
  // Five characters is the bare "/api/" prefix, whose trailing slash then yields an empty segment
  // and is refused.
  if (path.size() < 5 || path.size() > 4000 || !path.starts_with("/api/")) return std::nullopt;
  if (path.find("//") != std::string_view::npos || path.find_first_of("\\#") != std::string_view::npos)
    return std::nullopt;
  if (has_space_or_control(path)) return std::nullopt;
  const auto question = path.find('?');
  const std::string_view route = path.substr(0, question);
  std::vector<std::string> segments;
  for (std::string_view piece : pieces(route.substr(1), "/")) {
    std::string segment = url::percent_decode(piece);
    if (segment.empty() || !valid_utf8(segment) || has_encoded_byte(segment)) return std::nullopt;
    // Checked after decoding, so "%2e%2e" or "%2F" hidden in a segment is caught as ".." or "/".
    if (segment == "." || segment == ".." || segment.find_first_of("/\\") != std::string::npos) return std::nullopt;
    if (has_control_char(segment)) return std::nullopt;
    segments.push_back(std::move(segment));
  }
  if (question != std::string_view::npos) {
    const std::string query = url::percent_decode(path.substr(question + 1));
    if (!valid_utf8(query) || has_control_char(query)) return std::nullopt;
    for (std::string_view piece : pieces(query, "/\\=&"))
      if (piece == "..") return std::nullopt;
  }
  return segments;
}

bool box_call_allowed(std::string_view method, const std::vector<std::string>& s) {
  const bool get = method == "GET", post = method == "POST";
  const std::size_t n = s.size();
  if (n < 2 || s[0] != "api") return false;
  if (s[1] == "session") {
    if (n == 2) return get || post;
    if (!valid_id(s[2])) return false;
    if (n == 4 && s[3] == "message") return get;
    if (n == 4 && (s[3] == "prompt" || s[3] == "agent" || s[3] == "interrupt")) return post;
    if (n == 5 && s[3] == "revert" && (s[4] == "stage" || s[4] == "commit")) return post;
    if (n == 6 && s[3] == "permission" && valid_id(s[4]) && s[5] == "reply") return post;
    return false;
  }
  if (s[1] == "fs") {
    if (n == 3 && s[2] == "list") return get;
    // Any read with at least one segment after "read" passes for GET, so "/api/fs/read/a/b" is
    // allowed.
    if (n >= 4 && s[2] == "read") return get;
    return false;
  }
  return n == 4 && s[1] == "experimental" && s[2] == "fs" && s[3] == "write" && post;
}

std::optional<std::string> box_api_url(std::string_view code_origin, std::string_view path) {
  if (!split_box_path(path)) return std::nullopt;
  auto origin = url::parse(code_origin);
  if (!origin) return std::nullopt;
  auto address = url::parse(std::string(code_origin) + std::string(path));
  if (!address || address->origin() != origin->origin()) return std::nullopt;
  // Comparing the parsed path with the path as written refuses anything the parser would
  // normalise, such as dot segments or re-encoding.
  if (address->path != path.substr(0, path.find('?')) || !address->path.starts_with("/api/")) return std::nullopt;
  if (address->fragment || !address->username.empty() || !address->password.empty()) return std::nullopt;
  return address->href();
}

std::optional<std::string> box_pty_ws_url(std::string_view code_origin, std::string_view box_id,
                                          std::string_view ticket) {
  auto origin = url::parse(code_origin);
  if (!origin || !origin->host || !valid_id(box_id)) return std::nullopt;
  std::string scheme;
  if (origin->scheme == "http") scheme = "ws";
  else if (origin->scheme == "https") scheme = "wss";
  else return std::nullopt;
  std::string address = scheme + "://" + *origin->host;
  if (origin->port) address += ":" + std::to_string(*origin->port);
  // The ticket goes through form encoding, so characters like '&' or '=' in it cannot start a new
  // query field.
  address += "/api/pty/" + std::string(box_id) + "/connect?" + url::serialize_form({{"ticket", std::string(ticket)}});
  auto parsed = url::parse(address);
  if (!parsed) return std::nullopt;
  return parsed->href();
}

}  // namespace vorn
