#pragma once
#include "core/raw_record.hpp"

namespace vorn {

struct PublishArgs : RawRecord {
  static Result<PublishArgs> from_json(const Json& value) {
    auto raw = RawRecord::from_json(value);
    if (!raw) return std::unexpected(raw.error());
    return PublishArgs{*raw};
  }
};

}  // namespace vorn
