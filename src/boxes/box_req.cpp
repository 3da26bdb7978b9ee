/*
 * Reads a BoxReq from JSON: method and path are required texts, the rest optional, and a missing
 * as_text becomes false.
 */
#include "boxes/box_req.hpp"

#include "core/field_reader.hpp"

namespace vorn {

Result<BoxReq> BoxReq::from_json(const Json& value) {
  BoxReq req;
  std::optional<bool> as_text;
  FieldReader r(value, "BoxReq");
  r.text("method", req.method, true);
  r.text("path", req.path, true);
  r.optional_any("body", req.body);
  r.optional_text("raw_b64", req.raw_b64);
  r.optional_bool("as_text", as_text);
  if (r.failed()) return std::unexpected(r.error());
  req.as_text = as_text.value_or(false);
  return req;
}

}  // namespace vorn
