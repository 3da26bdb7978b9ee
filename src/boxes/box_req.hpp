#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"

namespace vorn {

// A box API request from the front end: {method, path, body, raw_b64, as_text}.
// A key named twice never gets here: the command channel refuses such a call.
struct BoxReq {
  std::string method;
  std::string path;
  std::optional<Json> body;  // absent or null: no body
  std::optional<std::string> raw_b64;
  bool as_text = false;
  static Result<BoxReq> from_json(const Json& value);
};

}  // namespace vorn
