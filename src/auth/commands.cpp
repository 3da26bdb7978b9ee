// Sign-in, sign-out, account changes and account connections.
#include "app/command_bodies.hpp"
#include "app/guards.hpp"
#include "auth/account.hpp"
#include "auth/connect.hpp"
#include "auth/device_info.hpp"
#include "auth/endpoints.hpp"
#include "auth/enroll.hpp"
#include "auth/server_tokens.hpp"
#include "auth/sign_in.hpp"
#include "auth/sso.hpp"
#include "core/event_sink.hpp"
#include "macswitch/access_state.hpp"

namespace vorn::cmd {

CommandResult auth_sign_in(const CallContext& call, AppState& st, std::string email, std::string password,
                           OptText code) {
  if (auto refused = main_window_guard(call)) return *refused;
  clear_pending_slots(st);
  const std::string base = server_base_url(st);
  const Clock& clock = app_clock(call.app);
  auto outcome = auth_post(sign_in_body(email, password, code, device_info()), *st.client, *st.token_store, base,
                           endpoints::kLogin, clock);
  if (!outcome) return fail(outcome.error());
  switch (outcome->kind) {
    case SignInKind::setup_two_factor: {
      std::lock_guard lock(st.pending_enroll.mutex);
      st.pending_enroll.value =
          PendingEnroll{std::move(outcome->enroll_token), normalise_email(email), clock.now_monotonic()};
      break;
    }
    case SignInKind::signed_in:
      if (call.app.events) reset_mac_browser_state(st, *call.app.events);
      break;
    case SignInKind::two_factor:
      break;
  }
  return sign_in_result_json(outcome->kind);
}

CommandResult auth_enroll_setup(const CallContext& call, AppState& st, OptText email) {
  if (auto refused = main_window_guard(call)) return *refused;
  return enroll_setup(call.app, st, email);
}

CommandResult auth_enroll_finish(const CallContext& call, AppState& st, std::string code, OptText email) {
  if (auto refused = main_window_guard(call)) return *refused;
  return enroll_finish(call.app, st, code, email);
}

CommandResult auth_sso_start(const CallContext& call, AppState& st, std::string provider, OptText email) {
  if (auto refused = main_window_guard(call)) return *refused;
  return sso_start(call.app, st, provider, email);
}

CommandResult auth_sso_finish(const CallContext& call, AppState& st, std::string code) {
  if (auto refused = main_window_guard(call)) return *refused;
  return sso_finish(call.app, st, code);
}

CommandResult auth_sign_out(const CallContext& call, AppState& st) {
  if (auto refused = main_window_guard(call)) return *refused;
  return sign_out(call.app, st);
}

CommandResult account_password(const CallContext& call, AppState& st, std::string current, std::string next) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  Json body = Json::object();
  body["current"] = std::move(current);
  body["new"] = std::move(next);
  return account_change(call.app, st, "/password", std::move(body));
}

CommandResult account_2fa_enable(const CallContext& call, AppState& st, std::string code) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  Json body = Json::object();
  body["code"] = std::move(code);
  return account_change(call.app, st, "/2fa/enable", std::move(body));
}

CommandResult connect_start(const CallContext& call, AppState& st, std::string agent_id, std::string provider,
                            OptText context_id, OptText label, OptText login_hint) {
  if (auto refused = main_window_guard_portal(call)) return *refused;
  return connect_begin(call.app, st, agent_id, provider, context_id, label, login_hint);
}

}  // namespace vorn::cmd
