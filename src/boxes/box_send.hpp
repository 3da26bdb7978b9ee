#pragma once
// Requests to a box's own API with the box session's token.
#include <chrono>
#include <expected>
#include <string>
#include <variant>

#include "boxes/box_req.hpp"
#include "boxes/box_session.hpp"

namespace vorn {

struct BoxBytes {
  std::string bytes;
};
using BoxBody = std::variant<std::monostate, Json, BoxBytes>;

struct BoxSend {
  std::string method;
  std::string path;  // "/api/...", with its query
  BoxBody body;
  bool ticket = false;  // asks for a terminal's connect ticket
  std::chrono::milliseconds timeout{30000};
};

inline constexpr std::size_t kBoxAnswerLimit = 40u << 20;
inline constexpr std::size_t kBoxUploadLimit = 100u << 20;

// The answer body of a 2xx; a 401 costs one fresh session and one resend.
std::expected<std::string, PortalAnswer> box_send(const BoxLink& link, const std::string& pid, const BoxSend& send);

// The answer as the front end gets it: text when asked, else JSON when it
// parses, else text (invalid UTF-8 replaced); null for an empty body.
Json box_call_answer(std::string_view bytes, bool as_text);

// The request a `box_call` makes of a BoxReq, or the failure that refuses it.
std::expected<BoxSend, PortalAnswer> box_call_request(const std::string& pid, const BoxReq& req,
                                                      std::optional<std::int64_t> timeout_ms);

}  // namespace vorn
