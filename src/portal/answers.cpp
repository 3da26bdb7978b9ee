/*
 * Turns portal HTTP replies into values for the front end and checks text that goes into requests.
 * answer_for_status keeps a parsed body as data and takes its detail from a "detail" field, either
 * a string or a list whose "msg" texts are joined. answer_json and reply_content_type shape a
 * reply's body and header. portal_url builds the full address and refuses any path that parsing
 * would move to another origin or path. is_mime_type checks a media type using the token helpers
 * token_char, token_length and skip_spaces.
 */
#include "portal/answers.hpp"

#include <cstring>

#include "auth/endpoints.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace vorn {
namespace {

bool token_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The '\0' test is needed because strchr would otherwise match the set's own terminator.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::size_t token_length(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && token_char(text[i])) ++i;
  return i - from;
}

std::size_t skip_spaces(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

}  // namespace

PortalAnswer portal_error(int status, std::string detail) {
  return PortalAnswer{.status = status, .detail = std::move(detail)};
}

Json portal_answer_json(const PortalAnswer& answer) { return answer.to_json(); }

std::vector<std::string> join_detail_msgs(const Json& items) {
  std::vector<std::string> texts;
  if (!items.is_array()) return texts;
  // Items that are not objects, or lack a string "msg", become compact JSON, so every item gives
  // exactly one text.
  for (const auto& item : items) {
    if (item.is_object()) {
      auto msg = item.find("msg");
      if (msg != item.end() && msg->is_string()) {
        texts.push_back(msg->get<std::string>());
        continue;
      }
    }
    texts.push_back(json_compact(item));
  }
  return texts;
}

PortalAnswer answer_for_status(int status, std::string_view body) {
  PortalAnswer answer{.status = status};
  if (auto parsed = parse_json(body)) answer.data = std::move(*parsed);
  std::optional<std::string> detail;
  if (answer.data && answer.data->is_object()) {
    auto it = answer.data->find("detail");
    if (it != answer.data->end() && it->is_string()) {
      detail = it->get<std::string>();
    } else if (it != answer.data->end() && it->is_array()) {
      auto texts = join_detail_msgs(*it);
      std::string joined;
      // e.g. [{"msg":"a"},{"msg":"b"}] gives "a; b"; an empty list gives an empty detail, not the
      // status fallback.
      for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "; " : "") + texts[i];
      detail = std::move(joined);
    }
  }
  // Fallback e.g. status 404 with no usable detail gives "404 error".
  answer.detail = detail ? std::move(*detail) : std::to_string(status) + " error";
  return answer;
}

Json answer_json(const PortalReply& reply) {
  // An empty body or unparsable JSON gives null; a non-JSON type becomes text via utf8_lossy.
  if (reply.body.empty()) return nullptr;
  if (reply.content_type.find("json") != std::string::npos) {
    auto parsed = parse_json(reply.body);
    return parsed ? std::move(*parsed) : Json(nullptr);
  }
  return Json(utf8_lossy(reply.body));
}

std::string reply_content_type(const std::optional<std::string>& header) {
  if (!header) return "";
  for (char c : *header) {
    auto byte = static_cast<unsigned char>(c);
    // A single byte outside printable ASCII, other than tab, drops the whole header.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return "";
  }
  return *header;
}

std::optional<std::string> portal_url(std::string_view base, std::string_view path) {
  auto parsed_base = url::parse(base);
  if (!parsed_base) return std::nullopt;
  const std::string prefix(endpoints::kPortal);
  std::string text = std::string(base) + prefix + std::string(path);
  auto address = url::parse(text);
  if (!address) return std::nullopt;
  // Scheme, host and port must match the base, so a path cannot move the request elsewhere once
  // parsed.
  if (address->scheme != parsed_base->scheme || address->host != parsed_base->host ||
      address->port_or_default() != parsed_base->port_or_default())
    return std::nullopt;
  std::string expected = prefix + std::string(path.substr(0, path.find('?')));
  // The parsed path must equal the prefix plus the raw path up to "?", so any change the parser
  // makes to the path gets it refused.
  if (address->path != expected) return std::nullopt;
  if (!address->path.starts_with(prefix + "/")) return std::nullopt;
  if (address->fragment) return std::nullopt;
  return address->href();
}

bool is_mime_type(std::string_view text) {
  // e.g. "text/plain; charset=utf-8" and "multipart/form-data; boundary=\"a b\"" pass, while
  // "text/" and "text/plain;" fail.
  std::size_t type = token_length(text, 0);
  if (type == 0 || type >= text.size() || text[type] != '/') return false;
  std::size_t i = type + 1;
  std::size_t subtype = token_length(text, i);
  if (subtype == 0) return false;
  i += subtype;
  while (true) {
    i = skip_spaces(text, i);
    if (i == text.size()) return true;
    if (text[i] != ';') return false;
    i = skip_spaces(text, i + 1);
    std::size_t name = token_length(text, i);
    if (name == 0) return false;
    i += name;
    if (i == text.size() || text[i] != '=') return false;
    ++i;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        // A backslash skips the next character, so an escaped quote does not end the value.
        if (text[i] == '\\') ++i;
        if (i < text.size() && (static_cast<unsigned char>(text[i]) < 0x20 && text[i] != '\t')) return false;
        ++i;
      }
      // A quoted value with no closing quote is refused.
      if (i >= text.size()) return false;
      ++i;
    } else {
      std::size_t value = token_length(text, i);
      if (value == 0) return false;
      i += value;
    }
  }
}

}  // namespace vorn
