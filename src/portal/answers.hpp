#pragma once
// Turning server answers into what commands resolve or reject with. Pure:
// no network, no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "portal/portal_answer.hpp"

namespace vorn {

// A successful portal answer: its content type (empty when absent or not
// plain visible ASCII) and its whole body.
struct PortalReply {
  std::string content_type;
  std::string body;
  // Set only when the request carried a body limit and the body went past it;
  // `body` then holds just what was read.
  bool over_limit = false;
};

PortalAnswer portal_error(int status, std::string detail);
Json portal_answer_json(const PortalAnswer& answer);

// Each item's "msg" text, else the item as compact JSON.
std::vector<std::string> join_detail_msgs(const Json& items);

// The failure for a status outside 200..299 with the given body.
PortalAnswer answer_for_status(int status, std::string_view body);

// What a command resolves with: null for an empty body, parsed JSON (null when
// it does not parse) for a "json" content type, else the body as text.
Json answer_json(const PortalReply& reply);

// The header value kept as a content type: empty unless every byte is a tab
// or visible ASCII (space included).
std::string reply_content_type(const std::optional<std::string>& header);

// base + "/api/portal" + path when it stays on the base's origin, keeps the
// path exactly as given (no normalisation), and has no fragment.
std::optional<std::string> portal_url(std::string_view base, std::string_view path);

// A MIME type: type "/" subtype, both tokens, then optional parameters.
bool is_mime_type(std::string_view text);

}  // namespace vorn
