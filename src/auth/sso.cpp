/*
 * Drives single sign-on through the browser. sso_start clears earlier flows, makes PKCE values,
 * records a PendingSignIn in AppState's pending_sso slot and opens the provider page. The
 * callback's code then reaches sso_finish_task, which exchanges it and reports through
 * "auth-changed" events. When the server asks for a two-step code, the callback code is kept in
 * the slot, and sso_finish repeats the exchange with the person's code. A flow is known by its
 * state string: each later step rechecks under the slot's mutex that the slot still holds that
 * state, so a flow that was replaced or cleared stores and reports nothing.
 */
#include "auth/sso.hpp"

#include "app/app_state.hpp"
#include "auth/device_info.hpp"
#include "auth/endpoints.hpp"
#include "auth/pkce.hpp"
#include "auth/server_tokens.hpp"
#include "core/event_sink.hpp"
#include "core/text.hpp"
#include "macswitch/access_state.hpp"
#include "platform/opener.hpp"

namespace vorn {
namespace {

void emit_status(const AppHandle& app, Json payload) {
  if (app.events) app.events->emit("auth-changed", payload);
}

// Compares the state alone; the server, verifier and start time are not compared.
bool holds_flow(const std::optional<PendingSignIn>& slot, const PendingSignIn& flow) {
  return slot && slot->state == flow.state;
}

// Hands a setup_two_factor answer over to enrolment when the flow is still current.
bool hand_over_to_enrolment(AppState& st, const PendingSignIn& flow, std::string enroll_token,
                            std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(st.pending_sso.mutex);
    if (!holds_flow(st.pending_sso.value, flow)) return false;
    // The SSO slot is emptied before the enrolment slot is filled, and the two locks are never
    // held at the same time.
    st.pending_sso.value.reset();
  }
  std::lock_guard lock(st.pending_enroll.mutex);
  // With no e-mail recorded, fresh_enroll_token accepts this record whether or not it is given an
  // address.
  st.pending_enroll.value = PendingEnroll{std::move(enroll_token), std::nullopt, now};
  return true;
}

}  // namespace

const Clock& app_clock(const AppHandle& app) {
  static const SystemClock system;
  // The app's injected clock is used when set; the static SystemClock is the fallback.
  if (app.clock) return *app.clock;
  return system;
}

std::string percent_encode_strict(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Only ASCII letters and digits pass unchanged; everything else, including '-', '.', '_' and
    // '~', is escaped as upper-case hex. For example, "a.b@c" becomes "a%2Eb%40c".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> sso_page_url(std::string_view base, std::string_view provider,
                                        std::string_view challenge, std::string_view state,
                                        const std::optional<std::string>& email) {
  // Only the SAML e-mail is percent-encoded; the challenge and state go into the query as given.
  const std::string query =
      "mode=app&challenge=" + std::string(challenge) + "&app_state=" + std::string(state);
  if (provider == "google" || provider == "microsoft")
    return std::string(base) + endpoints::sso_page(provider) + "?" + query;
  if (provider == "saml") {
    // A missing e-mail still adds an empty "email=" parameter.
    const std::string_view typed = email ? trim_unicode(*email) : std::string_view();
    return std::string(base) + std::string(endpoints::kSamlStart) + "?" + query + "&email=" +
           percent_encode_strict(typed);
  }
  // Any other provider name gives none, which sso_start reports as an unknown provider.
  return std::nullopt;
}

std::optional<PendingSignIn> pending_sso_fresh(const PendingSignIn& pending,
                                               std::chrono::steady_clock::time_point now) {
  if (!pending_fresh(pending.started, now)) return std::nullopt;
  // Returns a copy, so the caller can keep using it after releasing the slot's lock.
  return pending;
}

Json sso_exchange_body(const PendingSignIn& flow, std::string_view code, const std::optional<std::string>& code_2fa,
                       const Json& device) {
  Json body = Json::object();
  body["code"] = std::string(code);
  body["code_verifier"] = flow.code_verifier;
  body["state"] = flow.state;
  body["device"] = device;
  if (code_2fa) {
    auto trimmed = trim_unicode(*code_2fa);
    if (!trimmed.empty()) body["code_2fa"] = std::string(trimmed);
  }
  return body;
}

Result<SignInOutcome> exchange_sso_code(const HttpClient& client, const PendingSignIn& flow, std::string_view code,
                                        const std::optional<std::string>& code_2fa) {
  return auth_request(client, flow.server, endpoints::kTokenSso, sso_exchange_body(flow, code, code_2fa, device_info()));
}

Result<SsoCommit> commit_sso_sign_in(AppState& st, const PendingSignIn& flow, Json answer, const Clock& clock) {
  // The slot's lock is held through the save so a sign-out's clear_pending_slots
  // comes either before (nothing stored) or after (its token removal wins).
  std::lock_guard lock(st.pending_sso.mutex);
  if (!holds_flow(st.pending_sso.value, flow)) return SsoCommit::superseded;
  auto stored = store_issued(std::move(answer), *st.token_store, flow.server, clock);
  if (!stored) return std::unexpected(stored.error());
  st.pending_sso.value.reset();
  return SsoCommit::stored;
}

void sso_finish_task(const AppHandle& app, std::shared_ptr<AppState> st, PendingSignIn flow, std::string code) {
  if (!st) return;
  const Clock& clock = app_clock(app);
  auto outcome = exchange_sso_code(*st->client, flow, code, std::nullopt);

  // Rechecks under the lock at the moment of reporting, because the exchange above ran without it.
  auto still_current = [&] {
    std::lock_guard lock(st->pending_sso.mutex);
    return holds_flow(st->pending_sso.value, flow);
  };
  // A flow that was abandoned meanwhile reports nothing: the front end has moved on.
  if (!outcome) {
    if (still_current()) emit_status(app, Json{{"status", "error"}, {"error", outcome.error()}});
    return;
  }
  switch (outcome->kind) {
    case SignInKind::two_factor: {
      {
        std::lock_guard lock(st->pending_sso.mutex);
        if (!holds_flow(st->pending_sso.value, flow)) return;
        // Keeps the callback code for sso_finish, which sends it again together with the person's
        // two-step code.
        st->pending_sso.value->pending_code = code;
      }
      emit_status(app, sign_in_result_json(SignInKind::two_factor));
      return;
    }
    case SignInKind::setup_two_factor:
      // hand_over_to_enrolment returns false when the flow was replaced, and then nothing is
      // emitted.
      if (!hand_over_to_enrolment(*st, flow, std::move(outcome->enroll_token), clock.now_monotonic())) return;
      emit_status(app, sign_in_result_json(SignInKind::setup_two_factor));
      return;
    case SignInKind::signed_in: {
      auto committed = commit_sso_sign_in(*st, flow, std::move(outcome->body), clock);
      if (!committed) {
        // After a failed save the slot still holds the flow, because commit_sso_sign_in resets it
        // only after storing.
        emit_status(app, Json{{"status", "error"}, {"error", committed.error()}});
        return;
      }
      if (*committed == SsoCommit::superseded) return;
      if (app.events) reset_mac_browser_state(*st, *app.events);
      emit_status(app, sign_in_result_json(SignInKind::signed_in));
      return;
    }
  }
}

CommandResult sso_start(const AppHandle& app, AppState& st, std::string_view provider,
                        const std::optional<std::string>& email) {
  // The new record below replaces the slot's value, so a late callback of an older flow no longer
  // matches its state.
  clear_pending_slots(st);
  const std::string base = server_base_url(st);
  PkcePair pkce = make_pkce();
  auto page = sso_page_url(base, provider, pkce.challenge, pkce.state, email);
  // An unknown provider fails after the slots were cleared but before any new flow is recorded.
  if (!page) return fail(std::string(kUnknownProvider));
  {
    std::lock_guard lock(st.pending_sso.mutex);
    st.pending_sso.value = PendingSignIn{base, std::move(pkce.verifier), std::move(pkce.state), std::nullopt,
                                         std::nullopt, app_clock(app).now_monotonic()};
  }
  // The flow stays recorded even when the browser can't be opened; only the failure is returned.
  if (!app.opener) return fail("can't open the browser");
  if (auto opened = app.opener->open_url(*page); !opened) return fail(opened.error());
  return Json(nullptr);
}

CommandResult sso_finish(const AppHandle& app, AppState& st, std::string_view code_2fa) {
  const Clock& clock = app_clock(app);
  std::optional<PendingSignIn> flow;
  {
    std::lock_guard lock(st.pending_sso.mutex);
    // A stale record counts as absent; the slot itself is left as it is.
    if (st.pending_sso.value) flow = pending_sso_fresh(*st.pending_sso.value, clock.now_monotonic());
  }
  // Continues only a flow whose callback exchange was answered with a request for a two-step code.
  if (!flow || !flow->pending_code) return fail(std::string(kStartSignInAgain));
  auto outcome = exchange_sso_code(*st.client, *flow, *flow->pending_code, std::string(code_2fa));
  if (!outcome) return fail(outcome.error());
  switch (outcome->kind) {
    case SignInKind::signed_in: {
      auto committed = commit_sso_sign_in(st, *flow, std::move(outcome->body), clock);
      if (!committed) return fail(committed.error());
      // A flow replaced while the exchange ran asks the person to start again.
      if (*committed == SsoCommit::superseded) return fail(std::string(kStartSignInAgain));
      if (app.events) reset_mac_browser_state(st, *app.events);
      break;
    }
    case SignInKind::setup_two_factor:
      // Kept like the completion task does, so enrolment can follow.
      hand_over_to_enrolment(st, *flow, std::move(outcome->enroll_token), clock.now_monotonic());
      break;
    case SignInKind::two_factor:
      // A further two-step request leaves pending_code in the slot, so another code can be tried.
      break;
  }
  // Only the status is answered; no other members of a signed-in answer are passed on.
  return sign_in_result_json(outcome->kind);
}

}  // namespace vorn
