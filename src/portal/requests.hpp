#pragma once
#include "core/raw_record.hpp"

namespace vorn {

// A portal API request from the front end {method, path, body, timeout_ms}.
struct ApiReq : RawRecord {
  static Result<ApiReq> from_json(const Json& value) {
    auto raw = RawRecord::from_json(value);
    if (!raw) return std::unexpected(raw.error());
    return ApiReq{*raw};
  }
};

// A portal upload from the front end.
struct UploadReq : RawRecord {
  static Result<UploadReq> from_json(const Json& value) {
    auto raw = RawRecord::from_json(value);
    if (!raw) return std::unexpected(raw.error());
    return UploadReq{*raw};
  }
};

}  // namespace vorn
