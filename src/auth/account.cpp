/*
 * Account flows that touch both the server and local state. portal_post_tokens POSTs through the
 * portal sender to the current server base, and store_issued saves the tokens from the answer
 * under that base. account_change adds the signed-out check when the call fails. sign_out closes
 * streams and boxes, tells the server, forgets the tokens, closes the streams once more, clears
 * the view folder and saves the settings with demo off.
 */
#include "auth/account.hpp"

#include "app/app_state.hpp"
#include "auth/endpoints.hpp"
#include "auth/server_tokens.hpp"
#include "auth/sign_in.hpp"
#include "auth/sso.hpp"
#include "macswitch/access_state.hpp"
#include "net/http_client.hpp"
#include "net/view_folder.hpp"
#include "platform/desktop.hpp"
#include "portal/agent_events.hpp"
#include "portal/browser_live.hpp"
#include "portal/sender.hpp"

namespace vorn {

std::expected<Json, PortalAnswer> portal_post_tokens(AppState& st, const Clock& clock, std::string_view path,
                                                     Json body) {
  const std::string base = server_base_url(st);
  PortalRequest request = portal_request(st, "POST", std::string(path), std::chrono::seconds(30), std::move(body));
  // The base is read once and used for both the request and the token store, so the tokens are
  // filed under the server that issued them.
  request.base = base;
  auto reply = portal_send(request);
  if (!reply) return std::unexpected(reply.error());
  auto rest = store_issued(answer_json(*reply), *st.token_store, base, clock);
  // A failure to store the tokens has no HTTP status, so it is reported with status 0.
  if (!rest) return std::unexpected(portal_error(0, rest.error()));
  return *rest;
}

CommandResult account_change(const AppHandle& app, AppState& st, std::string_view path, Json body) {
  auto changed = portal_post_tokens(st, app_clock(app), path, std::move(body));
  if (changed) return *changed;
  check_signed_out(app, st, changed.error().status);
  return fail(changed.error());
}

CommandResult sign_out(const AppHandle& app, AppState& st) {
  close_all_agent_streams(st);
  close_all_live_streams(st);
  if (st.boxes) close_all_boxes(*st.boxes);
  clear_pending_slots(st);
  reset_mac_browser_link(st);

  const std::string base = server_base_url(st);
  // Logout is sent only when tokens for this base exist.
  if (auto tokens = st.token_store->load(base)) {
    HttpRequest logout;
    logout.method = "POST";
    logout.url = base + std::string(endpoints::kLogout);
    bearer_header(logout, tokens->access_token);
    (void)st.client->send(logout);  // whatever the server says, the person is signed out here
  }
  forget_tokens(*st.token_store, base);
  // Again now that the tokens are gone: a stream opened meanwhile must not outlive the sign-out.
  close_all_agent_streams(st);
  close_all_live_streams(st);
  clear_view_folder(st.cache_dir);

  {
    std::lock_guard lock(st.settings.mutex);
    st.settings.value.demo = false;
    // A failed save returns its error after the tokens are already forgotten, and before the badge
    // is reset.
    if (auto saved = save_settings(st.settings_path, st.settings.value); !saved) return fail(saved.error());
  }
  if (app.desktop) app.desktop->set_badge(0);
  return Json(nullptr);
}

}  // namespace vorn
