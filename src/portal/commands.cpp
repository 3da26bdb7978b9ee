// Commands of this family that are not built yet: each answers after the window guard.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"

namespace vorn::cmd {

CommandResult portal_api(const CallContext& call, AppState&, ApiReq) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult portal_upload(const CallContext& call, AppState&, UploadReq) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult portal_blob(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult portal_save(const CallContext& call, AppState&, std::string, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult portal_view(const CallContext& call, AppState&, std::string, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

CommandResult tutorial_file(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return not_built(call);
}

}  // namespace vorn::cmd
