// Commands of this family that are not built yet: each answers after the window guard.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"

namespace vorn::cmd {

CommandResult session_start(const CallContext& call, AppState&, StartArgs) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult session_stop(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult agents_detect(const CallContext& call) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult claude_sessions_list(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult claude_session_load(const CallContext& call, AppState&, std::string, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult ollama_key_set(const CallContext& call, AppState&, std::string) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult ollama_key_clear(const CallContext& call, AppState&) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

}  // namespace vorn::cmd
