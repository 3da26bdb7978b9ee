#pragma once
#include "core/json.hpp"

namespace vorn {

// A command argument record kept as its JSON object until its subsystem reads
// it field by field.
struct RawRecord {
  Json fields;
  static Result<RawRecord> from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected("invalid type: " + json_kind(value) + ", expected a map");
    return RawRecord{value};
  }
};

}  // namespace vorn
