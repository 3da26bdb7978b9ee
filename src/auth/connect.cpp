/*
 * Connects an outside account to an agent through the server, using a PKCE pair. connect_begin
 * checks the agent id and provider, posts the challenge and state to the agent's app-start path,
 * and accepts the reply only when its "url" starts with the expected prefix. It then stores the
 * verifier, state, server and start time in st.pending_connect, and only after that opens the
 * browser, so a quick return can find the flow. When the browser comes back, the deep-link handler
 * hands that flow to account_connected_task. That task posts the code, verifier and state to
 * app-finish on the stored server and reports the result as "account-connected".
 */
#include "auth/connect.hpp"

#include "app/app_state.hpp"
#include "auth/pkce.hpp"
#include "auth/server_tokens.hpp"
#include "auth/sso.hpp"
#include "core/event_sink.hpp"
#include "core/ids.hpp"
#include "platform/opener.hpp"
#include "portal/sender.hpp"

namespace vorn {
namespace {

// The start call only fetches an address, so it gets 30 seconds. The finish call, which exchanges
// the code, gets 60.
constexpr std::chrono::seconds kStartTimeout{30};
constexpr std::chrono::seconds kFinishTimeout{60};

// An absent optional becomes JSON null, so the start body carries all five keys every time.
Json opt_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

bool connectable_provider(std::string_view provider) {
  // An exact-match allow list: any other provider text, including different capitalisation, is
  // refused.
  return provider == "google" || provider == "microsoft" || provider == "slack";
}

Json connect_start_body(std::string_view challenge, std::string_view state, const std::optional<std::string>& context_id,
                        const std::optional<std::string>& label, const std::optional<std::string>& login_hint) {
  Json body = Json::object();
  body["challenge"] = std::string(challenge);
  body["app_state"] = std::string(state);
  body["context_id"] = opt_json(context_id);
  body["label"] = opt_json(label);
  body["login_hint"] = opt_json(login_hint);
  return body;
}

bool expected_connect_url(std::string_view url, std::string_view base, std::string_view provider) {
  // The returned address must be the server's own authorization page for this provider. For base B
  // and provider "slack", it must begin with B + "/oauth/slack/app?". Anything else fails,
  // including another host or another provider's path.
  const std::string prefix = std::string(base) + "/oauth/" + std::string(provider) + "/app?";
  return url.starts_with(prefix);
}

CommandResult connect_begin(const AppHandle& app, AppState& st, std::string_view agent_id, std::string_view provider,
                            const std::optional<std::string>& context_id, const std::optional<std::string>& label,
                            const std::optional<std::string>& login_hint) {
  // Both checks return the same 400 message, so the caller cannot tell a bad id from an
  // unsupported provider.
  if (!valid_id(agent_id) || !connectable_provider(provider))
    return fail(portal_error(400, std::string(kCantConnectAccount)));
  // The base is read once and used both for the request and for the stored flow. The finish call
  // therefore goes to the server that started the flow, even if the setting changes in between.
  const std::string base = server_base_url(st);
  PkcePair pkce = make_pkce();
  PortalRequest request = portal_request(
      st, "POST", "/agents/" + std::string(agent_id) + "/oauth/" + std::string(provider) + "/app-start", kStartTimeout,
      connect_start_body(pkce.challenge, pkce.state, context_id, label, login_hint));
  request.base = base;
  auto reply = portal_call(request);
  if (!reply) return fail(reply.error());
  // A reply that is not an object, or has no string "url", leaves url empty. That fails the prefix
  // check and becomes a 502.
  Json answer = answer_json(*reply);
  std::string url;
  if (answer.is_object()) {
    auto it = answer.find("url");
    if (it != answer.end() && it->is_string()) url = it->get<std::string>();
  }
  if (!expected_connect_url(url, base, provider))
    return fail(portal_error(502, "Vorn's answer wasn't understood"));
  {
    // Any earlier pending connection is replaced. Its browser return will then fail the state
    // comparison in the deep-link handler.
    std::lock_guard lock(st.pending_connect.mutex);
    st.pending_connect.value = PendingConnect{base, std::string(agent_id), std::move(pkce.verifier),
                                              std::move(pkce.state), app_clock(app).now_monotonic()};
  }
  // Status 0 marks local failures that did not come from the server.
  if (!app.opener) return fail(portal_error(0, "can't open the browser"));
  if (auto opened = app.opener->open_url(url); !opened) return fail(portal_error(0, opened.error()));
  // Null means the browser was opened; the connection's outcome arrives later as an event.
  return Json(nullptr);
}

void account_connected_task(const AppHandle& app, std::shared_ptr<AppState> st, PendingConnect flow,
                            std::string code) {
  // The shared pointer keeps the state alive while this runs off the calling thread. A null state
  // does nothing.
  if (!st) return;
  Json body = Json::object();
  body["code"] = code;
  body["code_verifier"] = flow.verifier;
  body["state"] = flow.state;
  PortalRequest request =
      portal_request(*st, "POST", "/agents/" + flow.agent_id + "/oauth/app-finish", kFinishTimeout, std::move(body));
  // The stored server is used, not the current setting, so the code is spent where the flow began.
  request.base = flow.server;
  auto reply = portal_call(request);
  // The finish request is still made without an event sink; only the report is skipped.
  if (!app.events) return;
  if (reply)
    app.events->emit("account-connected", answer_json(*reply));
  else
    app.events->emit("account-connected", Json{{"error", reply.error().detail}});
}

}  // namespace vorn
