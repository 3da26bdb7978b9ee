/*
 * Routes "vorn" addresses that reach the program from outside. on_deep_link checks the facility's
 * JSON array and normalises each URL, then handles each one in turn. For each URL,
 * handle_deep_link brings the main window forward and tries three things in order: an
 * account-connection return, a single sign-on return, and an in-app route emitted as "deep-link".
 * Both returns copy their pending slot under its mutex and check the address and state against
 * that copy. They then take the lock again and confirm the slot still holds the same flow before
 * clearing or marking it. Any server exchange then runs through the spawner.
 */
#include "auth/deep_link.hpp"

#include <vector>

#include "app/app_state.hpp"
#include "auth/connect.hpp"
#include "auth/sso.hpp"
#include "core/event_sink.hpp"
#include "core/ids.hpp"
#include "core/url.hpp"
#include "platform/desktop.hpp"

namespace vorn {
namespace {

// Error text from the browser is cut to 300 characters before it is put into an event.
constexpr std::size_t kErrorChars = 300;

std::optional<std::string> present(const std::map<std::string, std::string>& query, const std::string& name) {
  auto it = query.find(name);
  // An empty value counts as absent, so "code=" alone does not count as a code.
  if (it == query.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void emit(const AppHandle& app, std::string_view event, const Json& payload) {
  if (app.events) app.events->emit(event, payload);
}

enum class Handled { yes, no };

Handled connection_return(const DeepLinkTarget& target, AppState& st, const std::optional<url::Url>& parsed) {
  std::optional<PendingConnect> flow;
  {
    std::lock_guard lock(st.pending_connect.mutex);
    const auto& slot = st.pending_connect.value;
    // A stale flow is ignored but not cleared here, so the address can fall through to the sign-on
    // and route checks.
    if (slot && pending_fresh(slot->started, app_clock(target.app).now_monotonic())) flow = slot;
  }
  if (!flow) return Handled::no;
  if (!parsed || parsed->scheme != "vorn" || parsed->host != std::optional<std::string>("connected"))
    return Handled::no;
  auto query = deep_link_query(parsed->query.value_or(""));
  auto state = query.find("state");
  // An empty stored state never matches, so an address with an empty state parameter cannot claim
  // a flow that has no state.
  if (flow->state.empty() || state == query.end() || state->second != flow->state) return Handled::no;
  auto error = present(query, "error");
  auto code = present(query, "code");
  // With neither error nor code, the flow stays pending and the address falls through.
  if (!error && !code) return Handled::no;
  {
    // Taken only if the slot still holds this flow: a connection started since
    // the first look must not be emptied by the return of an older one.
    std::lock_guard lock(st.pending_connect.mutex);
    auto& slot = st.pending_connect.value;
    if (!slot || slot->state != flow->state) return Handled::no;
    slot.reset();
  }
  // An error is reported at once. A code is exchanged on a spawned task; without a spawner the
  // slot is still emptied but no exchange happens.
  if (error) {
    emit(target.app, "account-connected", Json{{"error", first_chars(*error, kErrorChars)}});
  } else if (target.spawn) {
    target.spawn([app = target.app, state = target.state, flow = std::move(*flow), code = std::move(*code)] {
      account_connected_task(app, state, flow, code);
    });
  }
  return Handled::yes;
}

bool is_sign_on_address(const url::Url& parsed) {
  if (parsed.scheme != "vorn") return false;
  if (parsed.host == std::optional<std::string>("auth")) return true;
  std::string_view path = parsed.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  return path.starts_with("auth");
}

Handled sign_on_return(const DeepLinkTarget& target, AppState& st, const std::optional<url::Url>& parsed) {
  std::optional<PendingSignIn> flow;
  {
    std::lock_guard lock(st.pending_sso.mutex);
    // The flow is whatever pending_sso_fresh gives for the stored slot; nothing means this address
    // is not a sign-on return.
    if (st.pending_sso.value)
      flow = pending_sso_fresh(*st.pending_sso.value, app_clock(target.app).now_monotonic());
  }
  if (!flow) return Handled::no;
  if (!parsed || !is_sign_on_address(*parsed)) return Handled::no;
  auto query = deep_link_query(parsed->query.value_or(""));
  auto state = present(query, "state");
  if (!state || *state != flow->state) return Handled::no;
  if (auto error = present(query, "error")) {
    {
      std::lock_guard lock(st.pending_sso.mutex);
      auto& slot = st.pending_sso.value;
      if (!slot || slot->state != flow->state) return Handled::no;
      // An error ends the flow and is reported as a failed auth change.
      slot.reset();
    }
    emit(target.app, "auth-changed", Json{{"status", "error"}, {"error", first_chars(*error, kErrorChars)}});
    return Handled::yes;
  }
  auto code = present(query, "code");
  if (!code) return Handled::no;
  {
    // One exchange per callback: a browser that delivers the same return twice
    // (a reload, a second launch racing the first) must not spend the code again.
    std::lock_guard lock(st.pending_sso.mutex);
    auto& slot = st.pending_sso.value;
    // A repeat still answers yes, so a duplicate return is not also treated as an in-app route.
    if (!slot || slot->state != flow->state || slot->exchanged_code == code) return Handled::yes;
    // The slot is marked with the code rather than emptied, which lets a repeat be recognised.
    slot->exchanged_code = code;
  }
  if (target.spawn) {
    target.spawn([app = target.app, state = target.state, flow = std::move(*flow), code = std::move(*code)] {
      sso_finish_task(app, state, flow, code);
    });
  }
  return Handled::yes;
}

}  // namespace

std::map<std::string, std::string> deep_link_query(std::string_view query) {
  std::map<std::string, std::string> map;
  // Assigning into the map keeps the last value of a repeated name.
  for (auto& [name, value] : url::parse_form(query)) map[name] = std::move(value);
  return map;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size() && count < max_chars) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The width comes from the lead byte alone. For example, "é" (0xC3 0xA9) is one character of
    // width 2. A stray continuation byte counts as one character of width 1.
    std::size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    i += width;
    ++count;
  }
  // The min clips the end when the last sequence's declared width runs past the text.
  return std::string(text.substr(0, std::min(i, text.size())));
}

void handle_deep_link(const DeepLinkTarget& target, std::string_view url) {
  // The window is brought forward before the state check, so this happens even during setup.
  if (target.app.desktop) target.app.desktop->present_main_window();
  if (!target.state) return;
  AppState& st = *target.state;
  const auto parsed = url::parse(url);
  if (connection_return(target, st, parsed) == Handled::yes) return;
  if (sign_on_return(target, st, parsed) == Handled::yes) return;
  if (auto route = app_route(url)) {
    emit(target.app, "deep-link",
         Json{{"section", route->section}, {"id", route->id ? Json(*route->id) : Json(nullptr)}});
  }
}

void on_deep_link(const DeepLinkTarget& target, std::string_view payload) {
  auto report = parse_json(payload);
  if (!report || !report->is_array()) return;
  std::vector<std::string> urls;
  // Every item is checked before any is handled, so one non-string or unparsable item drops the
  // whole report.
  for (const auto& item : *report) {
    if (!item.is_string()) return;
    auto parsed = url::parse(item.get<std::string>());
    if (!parsed) return;
    // href gives the parsed, normalised form, and that form is what the handlers compare.
    urls.push_back(parsed->href());
  }
  for (const auto& url : urls) handle_deep_link(target, url);
}

}  // namespace vorn
