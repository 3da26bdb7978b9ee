// Updates and system notifications.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"
#include "update/updater.hpp"

namespace vorn::cmd {
namespace {

// The limits in characters passed to utf8_first_chars for a notification's title and body; longer
// text is shortened to these before it reaches the desktop.
constexpr std::size_t kNotifyTitleChars = 80;
constexpr std::size_t kNotifyBodyChars = 240;

}  // namespace

// Answers in three shapes: {configured:false} when no updater is registered, {configured:true,
// available:false} when the check finds nothing, and otherwise the offer's version and notes, with
// notes null when the offer has none. A failed build or check becomes a failed command, not
// configured:false.
CommandResult update_check(const CallContext& call) {
  if (auto refused = main_window_guard(call)) return *refused;
  auto registration = configured_updater(call.app.updater.get());
  if (!registration) return Json{{"configured", false}};
  auto updater = Updater::build(std::move(registration));
  if (!updater) return fail(updater.error());
  auto offer = updater->check();
  if (!offer) return fail(offer.error());
  // The offer is a result holding an optional: the test above caught a failed check, and this one
  // catches an empty offer.
  if (!*offer) return Json{{"configured", true}, {"available", false}};
  return Json{{"configured", true},
              {"available", true},
              {"version", (*offer)->version},
              {"notes", (*offer)->notes ? Json(*(*offer)->notes) : Json(nullptr)}};
}

// Runs its own check instead of taking an offer from the page, so it installs whatever is offered
// now. No offer answers null, the same as a finished install.
CommandResult update_install(const CallContext& call, AppState&) {
  if (auto refused = main_window_guard(call)) return *refused;
  auto registration = configured_updater(call.app.updater.get());
  // Unlike update_check, an unregistered updater is a failure here, because there is nothing to
  // install.
  if (!registration) return fail(std::string(kUpdatesNotSetUpText));
  auto updater = Updater::build(std::move(registration));
  if (!updater) return fail(updater.error());
  auto offer = updater->check();
  if (!offer) return fail(offer.error());
  if (!*offer) return Json(nullptr);
  // Past a good install the hand-over ends the process; only a stand-in returns.
  if (auto installed = updater->install(**offer); !installed) return fail(installed.error());
  return Json(nullptr);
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
