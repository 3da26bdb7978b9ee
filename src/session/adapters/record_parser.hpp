#pragma once
// A fast reader for the one-object-per-line records that agents print. It
// accepts exactly the JSON that the general reader accepts (a repeated key
// keeps its first place and takes the last value) and builds the same
// values, several times faster on long lines.
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

// The text as one JSON object surrounded only by JSON white space, or none.
std::optional<Json> parse_record(std::string_view text);

}  // namespace vorn
