#pragma once
#include "core/raw_record.hpp"

namespace vorn {

// The arguments of a coding turn; read field by field by the session subsystem.
struct StartArgs : RawRecord {
  static Result<StartArgs> from_json(const Json& value) {
    auto raw = RawRecord::from_json(value);
    if (!raw) return std::unexpected(raw.error());
    return StartArgs{*raw};
  }
};

}  // namespace vorn
