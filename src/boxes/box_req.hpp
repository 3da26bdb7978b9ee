#pragma once
#include "core/raw_record.hpp"

namespace vorn {

// A box API request {method, path, body, raw_b64, as_text}.
struct BoxReq : RawRecord {
  static Result<BoxReq> from_json(const Json& value) {
    auto raw = RawRecord::from_json(value);
    if (!raw) return std::unexpected(raw.error());
    return BoxReq{*raw};
  }
};

}  // namespace vorn
