// The portal bridge commands: API calls, uploads, file bodies, saving,
// viewing and tutorial media. Every failure is a PortalAnswer.
#include <chrono>

#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "auth/server_tokens.hpp"
#include "core/codec.hpp"
#include "platform/dialogs.hpp"
#include "portal/save_file.hpp"
#include "portal/sender.hpp"
#include "portal/tutorial.hpp"
#include "portal/upload.hpp"

namespace vorn::cmd {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Equals 40 * 1024 * 1024. The sender stops only when a body exceeds the limit, so a body of
// exactly this size is still shown.
constexpr std::size_t kBlobSizeLimit = 41943040;  // 40 MiB, inclusive
constexpr std::string_view kTooLargeToShow = "That file is too large to show here";

}  // namespace

CommandResult portal_api(const CallContext& call, AppState& st, ApiReq req) {
  // Each command checks the calling window first and returns the guard's refusal unchanged.
  if (auto refused = main_window_guard_portal(call)) return *refused;
  PortalBody body;
  if (req.body) body = std::move(*req.body);
  // Uses the caller's timeout_ms when held_timeout accepts it, otherwise 30 seconds; an absent
  // body leaves PortalBody default-constructed.
  auto request = portal_request(st, std::move(req.method), std::move(req.path),
                                held_timeout(req.timeout_ms, milliseconds(30000)), std::move(body));
  auto outcome = portal_call(request);
  if (outcome) return answer_json(*outcome);
  // A failed call with status 401 reports sign-out only when the token store no longer holds
  // tokens for this server.
  check_signed_out(call.app, st, outcome.error().status);
  return fail(outcome.error());
}

CommandResult portal_upload(const CallContext& call, AppState& st, UploadReq req) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  auto form = upload_form(req);
  // A form that cannot be built fails before any network use.
  if (!form) return fail(form.error());
  auto request = portal_request(st, "POST", std::move(req.path), held_timeout(req.timeout_ms, milliseconds(180000)),
                                std::move(*form));
  auto outcome = portal_call(request);
  if (outcome) return answer_json(*outcome);
  check_signed_out(call.app, st, outcome.error().status);
  return fail(outcome.error());
}

CommandResult portal_blob(const CallContext& call, AppState& st, std::string path) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  auto request = portal_request(st, "GET", std::move(path), seconds(120));
  // Bounds the bytes read, so a huge file stops streaming instead of being held whole.
  request.body_limit = kBlobSizeLimit;
  auto outcome = portal_call(request);
  // No signed-out check here: showing a file never signs the front end out.
  if (!outcome) return fail(outcome.error());
  // An answer past the limit becomes a 413 with the fixed text; none of its bytes are sent on.
  if (outcome->over_limit) return fail(portal_error(413, std::string(kTooLargeToShow)));
  return Json{{"mime", outcome->content_type}, {"data_b64", base64_encode(outcome->body)}};
}

CommandResult portal_save(const CallContext& call, AppState& st, std::string path, std::string name) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  // The file is downloaded before the dialog opens, so a failed download never shows a dialog; no
  // body limit applies here.
  auto outcome = portal_call(portal_request(st, "GET", std::move(path), seconds(300)));
  if (!outcome) return fail(outcome.error());
  if (!call.app.dialogs) return fail(portal_error(0, "the save dialog closed"));
  auto chosen = call.app.dialogs->save_file("", suggested_save_name(name));
  // A cancelled dialog resolves with false rather than failing.
  if (!chosen) return Json(false);
  // An empty or relative path is refused before anything is written.
  if (chosen->empty() || !chosen->is_absolute()) return fail(portal_error(0, "can't save there"));
  if (auto written = replace_file(*chosen, outcome->body); !written) return fail(portal_error(0, written.error()));
  return Json(true);
}

CommandResult portal_view(const CallContext& call, AppState&, std::string, std::string) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  // Opening portal files in another program is not offered on this platform.
  return Json(false);
}

CommandResult tutorial_file(const CallContext& call, AppState& st, std::string name) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  // The name is checked before the connection, so a bad name fails with 400 even when offline.
  if (!is_tutorial_file_name(name)) return fail(portal_error(400, "not a tutorial file"));
  if (!st.client) return fail(portal_error(0, "No connection: check your network"));
  auto answer = fetch_tutorial(*st.client, server_base_url(st), name, seconds(300));
  if (!answer) return fail(answer.error());
  return std::move(*answer);
}

}  // namespace vorn::cmd
