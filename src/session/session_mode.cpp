#include "session/session_mode.hpp"

namespace vorn {

std::string_view session_mode_name(SessionMode mode) {
  return mode == SessionMode::plan ? "plan" : "build";
}

std::optional<SessionMode> session_mode_from_name(std::string_view name) {
  if (name == "plan") return SessionMode::plan;
  if (name == "build") return SessionMode::build;
  return std::nullopt;
}

Result<SessionMode> session_mode_from_json(const Json& value) {
  auto unknown = [](std::string_view name) {
    return std::unexpected("unknown variant `" + std::string(name) + "`, expected `plan` or `build`");
  };
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto mode = session_mode_from_name(name)) return *mode;
    return unknown(name);
  }
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(std::string("expected a map with a single key"));
    auto it = value.begin();
    if (!it.value().is_null())
      return std::unexpected("invalid type: " + json_kind(it.value()) + ", expected unit");
    if (auto mode = session_mode_from_name(it.key())) return *mode;
    return unknown(it.key());
  }
  return std::unexpected("invalid type: " + json_kind(value) + ", expected enum SessionMode");
}

}  // namespace vorn
