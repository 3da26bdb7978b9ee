/*
 * Maps SessionMode to and from the names "plan" and "build", reading JSON through
 * read_unit_variant before the name lookup.
 */
#include "session/session_mode.hpp"

namespace vorn {

std::string_view session_mode_name(SessionMode mode) {
  // Every value other than plan is named "build".
  return mode == SessionMode::plan ? "plan" : "build";
}

std::optional<SessionMode> session_mode_from_name(std::string_view name) {
  if (name == "plan") return SessionMode::plan;
  if (name == "build") return SessionMode::build;
  return std::nullopt;
}

Result<SessionMode> session_mode_from_json(const Json& value) {
  auto name = read_unit_variant(value, "SessionMode");
  if (!name) return std::unexpected(name.error());
  if (auto mode = session_mode_from_name(*name)) return *mode;
  // For example, "draft" gives the error: unknown variant `draft`, expected `plan` or `build`.
  return std::unexpected("unknown variant `" + *name + "`, expected `plan` or `build`");
}

}  // namespace vorn
