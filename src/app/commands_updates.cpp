// Updates (not built yet: they answer after the window guard) and system notifications.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"

namespace vorn::cmd {
namespace {

constexpr std::size_t kNotifyTitleChars = 80;
constexpr std::size_t kNotifyBodyChars = 240;

}  // namespace

CommandResult update_check(const CallContext& call) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult update_install(const CallContext& call, AppState&) {
  if (auto refused = main_window_guard(call)) return *refused;
  return not_built(call);
}

CommandResult notify(const CallContext& call, AppState&, std::string title, std::string body,
                     std::optional<ApprovalRef>, OptText) {
  if (auto refused = main_window_guard(call)) return *refused;
  // No actions are attached on this platform, so approval and open change nothing.
  if (!call.app.desktop) return fail("notifications aren't available");
  auto shown = call.app.desktop->notify(std::string(utf8_first_chars(title, kNotifyTitleChars)),
                                        std::string(utf8_first_chars(body, kNotifyBodyChars)));
  if (!shown) return fail(shown.error());
  return Json(nullptr);
}

}  // namespace vorn::cmd
