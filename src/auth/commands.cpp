// Commands of this family that are not built yet: each answers after the window guard.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"

namespace vorn::cmd {

CommandResult auth_sign_in(const CallContext& call, AppState&, std::string, std::string, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult auth_enroll_setup(const CallContext& call, AppState&, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult auth_enroll_finish(const CallContext& call, AppState&, std::string, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult auth_sso_start(const CallContext& call, AppState&, std::string, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult auth_sso_finish(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult auth_sign_out(const CallContext& call, AppState&) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult account_password(const CallContext& call, AppState&, std::string, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult account_2fa_enable(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult connect_start(const CallContext& call, AppState&, std::string, std::string, OptText, OptText, OptText) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

}  // namespace vorn::cmd
