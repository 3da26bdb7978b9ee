#pragma once
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

enum class SessionMode { plan, build };

std::string_view session_mode_name(SessionMode mode);
std::optional<SessionMode> session_mode_from_name(std::string_view name);
// A JSON string naming the mode, or an object whose only key names it with the value null.
Result<SessionMode> session_mode_from_json(const Json& value);

}  // namespace vorn
