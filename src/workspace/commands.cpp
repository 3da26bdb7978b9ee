// Commands of this family that are not built yet: each answers after the window guard.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"

namespace vorn::cmd {

CommandResult folders_list(const CallContext& call, AppState&) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult folder_pick(const CallContext& call, AppState&) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult folder_forget(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult fs_tree(const CallContext& call, AppState&, std::string, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult fs_read(const CallContext& call, AppState&, std::string, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult fs_write(const CallContext& call, AppState&, std::string, std::string, std::string, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult terminal_run(const CallContext& call, AppState&, std::string, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult terminal_stop(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

}  // namespace vorn::cmd
