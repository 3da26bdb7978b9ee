#pragma once
// URL parsing and serialisation after the WHATWG URL standard, as far as this
// program needs it: special and non-special schemes, opaque hosts and paths,
// IPv4/IPv6 hosts, international domain names, default ports, percent-encode
// sets and form encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::url {

struct Url {
  std::string scheme;  // lower-case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host: IPv6 in brackets; opaque hosts stay percent-encoded
  std::optional<std::uint16_t> port;  // absent when none was given or it is the scheme's default
  std::string path;                   // serialised path ("/a/b", "" or an opaque path)
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" for every other scheme.
  std::string origin() const;
  // The full serialisation ("href").
  std::string href() const;
  // Port in force: the explicit one or the scheme's default.
  std::optional<std::uint16_t> port_or_default() const;
};

std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

std::optional<std::uint16_t> default_port(std::string_view scheme);

enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,  // application/x-www-form-urlencoded (space as "+")
};

std::string percent_encode(std::string_view input, EncodeSet set);
// Decodes %XX sequences; invalid sequences stay as they are.
std::string percent_decode(std::string_view input);

// application/x-www-form-urlencoded
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input);
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vorn::url
