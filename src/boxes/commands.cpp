// The remote box commands. Box failures are PortalAnswers; the synchronous
// commands fail with plain texts.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "boxes/box_events.hpp"
#include "boxes/box_pty.hpp"
#include "boxes/box_send.hpp"
#include "boxes/box_texts.hpp"
#include "platform/opener.hpp"
#include "portal/sender.hpp"

namespace vorn::cmd {
namespace {

// A failure from the box or the server, after telling the front end when it
// means the person is signed out.
CommandResult box_failure(const CallContext& call, const AppState& st, const PortalAnswer& answer) {
  // Runs before the failure is returned, so the front end learns of a sign-out from the status
  // even when the command itself just fails.
  check_signed_out(call.app, st, answer.status);
  return fail(answer);
}

}  // namespace

CommandResult box_connect(const CallContext& call, AppState& st, std::string pid) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  // resolve_box_session rather than box_session, so every connect asks the server and refreshes
  // the cached entry.
  auto session = resolve_box_session(box_link(st), pid);
  if (!session) return box_failure(call, st, session.error());
  // Only the preview origin goes back to the page; the code origin and token are not returned.
  return Json{{"preview_url", session->preview_origin}};
}

CommandResult box_call(const CallContext& call, AppState& st, std::string pid, BoxReq req,
                       std::optional<std::int64_t> timeout_ms) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  // A request that box_call_request refuses never reaches box_send, and its error gets the same
  // sign-out check as a box failure.
  auto send = box_call_request(pid, req, timeout_ms);
  if (!send) return box_failure(call, st, send.error());
  auto answer = box_send(box_link(st), pid, *send);
  if (!answer) return box_failure(call, st, answer.error());
  return box_call_answer(*answer, req.as_text);
}

CommandResult box_events_open(const CallContext& call, AppState& st, std::string pid) {
  if (auto refused = main_window_guard(call)) return *refused;
  // Read before the server, so a sign-out that comes after ends this stream too.
  const auto closings = st.boxes->subscriptions.closings();
  if (auto opened = open_box_events(box_link(st), pid, call.app.events, closings); !opened)
    return fail(opened.error());
  return Json(nullptr);
}

CommandResult box_events_close(const CallContext& call, AppState& st, std::string pid) {
  if (auto refused = main_window_guard(call)) return *refused;
  // Only the stream stops; the cached session, terminals and pin stay, unlike box_leave.
  remove_box_subscription(*st.boxes, pid);
  return Json(nullptr);
}

CommandResult box_pty_open(const CallContext& call, AppState& st, std::string pid) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  // The sink is built without a gate, so its events are not held back by any stream's abort.
  auto term_id = open_box_terminal(box_link(st), pid, std::make_shared<BoxSink>(call.app.events));
  if (!term_id) return box_failure(call, st, term_id.error());
  return Json(*term_id);
}

CommandResult box_pty_input(const CallContext& call, AppState& st, std::string term_id, std::string data) {
  if (auto refused = main_window_guard(call)) return *refused;
  if (auto sent = box_pty_send(*st.boxes, term_id, std::move(data)); !sent) return fail(sent.error());
  return Json(nullptr);
}

CommandResult box_pty_close(const CallContext& call, AppState& st, std::string term_id) {
  if (auto refused = main_window_guard(call)) return *refused;
  close_box_terminal(*st.boxes, term_id);
  return Json(nullptr);
}

CommandResult box_preview_open(const CallContext& call, AppState& st, std::string pid) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  auto session = resolve_box_session(box_link(st), pid);
  if (!session) return box_failure(call, st, session.error());
  // A fresh resolve is used because only it carries the sign-in address; a cached session never
  // holds one.
  if (!call.app.opener || !call.app.opener->open_url(*session->signin_url))
    return fail(portal_error(0, std::string(box_text::kBrowserFailed)));
  return Json(nullptr);
}

CommandResult box_leave(const CallContext& call, AppState& st, std::string pid) {
  if (auto refused = main_window_guard(call)) return *refused;
  leave_box(*st.boxes, pid);
  return Json(nullptr);
}

}  // namespace vorn::cmd
