/*
 * Talks to the server about one assistant's browser or files switch: switch_call sends a GET to
 * read the state or a PUT to set it, with a 15-second limit. The strict readers turn a GET answer
 * into a MacDeviceState or nothing. turn_off chains the two, reading the state first and sending
 * the PUT with "on" false only when the server says the switch is on for this device.
 * turn_off_notice then maps that outcome to the notice a switch-off shows.
 */
#include "macswitch/switch_calls.hpp"

#include <chrono>

#include "app/app_state.hpp"
#include "core/ids.hpp"
#include "portal/answers.hpp"
#include "portal/sender.hpp"

namespace vorn {
namespace {

constexpr auto kSwitchTimeout = std::chrono::seconds(15);

SwitchAnswer switch_call(AppState& st, std::string_view base, std::string_view assistant, std::string_view which,
                         std::optional<Json> put_body) {
  // Refused before any request, as a local 400 answer, since the id is placed in the path.
  if (!valid_id(assistant)) return std::unexpected(portal_error(400, "not an assistant"));
  std::string path = "/agents/" + std::string(assistant) + "/" + std::string(which);
  // A body means PUT and no body means GET, as the two public callers choose from their optional
  // on value.
  PortalRequest request = put_body ? portal_request(st, "PUT", std::move(path), kSwitchTimeout, std::move(*put_body))
                                   : portal_request(st, "GET", std::move(path), kSwitchTimeout);
  request.base = std::string(base);
  auto reply = portal_send(request);
  if (!reply) return std::unexpected(reply.error());
  return answer_json(*reply);
}

// A refusal that says there is nothing this computer could switch off.
bool nothing_to_switch_off(const PortalAnswer& answer) {
  // These three statuses count as nothing to switch off: turn_off then ends as success and
  // turn_off_notice shows no notice.
  return answer.status == 401 || answer.status == 403 || answer.status == 404;
}

// A missing member and a member of another JSON type both give nothing, so the string "true" is
// not a flag.
std::optional<bool> member_flag(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

template <class Get, class Read, class Put>
TurnOff turn_off(Get get, Read read, Put put) {
  // A GET answering 404 ends as success and a 500 returns its error; a 200 saying on but not
  // this_device also ends as success, since the switch is on for another device.
  auto answer = get();
  if (!answer) {
    if (nothing_to_switch_off(answer.error())) return {};
    return std::unexpected(answer.error());
  }
  auto state = read(*answer);
  // An answer the reader rejects becomes a local 502, for which turn_off_notice gives the off
  // notice.
  if (!state) return std::unexpected(portal_error(502, "Vorn's answer wasn't understood"));
  if (!state->on || !state->this_device) return {};
  if (auto sent = put(); !sent) return std::unexpected(sent.error());
  return {};
}

}  // namespace

SwitchAnswer mac_browser_call(AppState& st, std::string_view base, std::string_view assistant,
                              std::optional<bool> on) {
  std::optional<Json> body;
  if (on) body = Json{{"on", *on}};
  return switch_call(st, base, assistant, "mac-browser", std::move(body));
}

SwitchAnswer mac_files_call(AppState& st, std::string_view base, std::string_view assistant, std::optional<bool> on,
                            std::int64_t folders) {
  std::optional<Json> body;
  if (on) body = Json{{"on", *on}, {"folders", folders}};
  return switch_call(st, base, assistant, "mac-files", std::move(body));
}

std::optional<MacDeviceState> read_mac_device_state(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto on = member_flag(answer, "on");
  auto this_device = member_flag(answer, "this_device");
  auto connected = member_flag(answer, "connected");
  if (!on || !this_device || !connected) return std::nullopt;
  return MacDeviceState{*on, *this_device, *connected, 0};
}

std::optional<MacDeviceState> read_mac_files_state(const Json& answer) {
  auto state = read_mac_device_state(answer);
  if (!state) return std::nullopt;
  auto folders = answer.find("folders");
  if (folders == answer.end() || !folders->is_number_integer()) return std::nullopt;
  // Unsigned values past INT64_MAX are rejected, not wrapped, and negative ones fail below: 3
  // passes, while -1 and 2^64-1 give nothing.
  if (folders->is_number_unsigned()) {
    auto n = folders->get<std::uint64_t>();
    if (n > std::uint64_t(INT64_MAX)) return std::nullopt;
    state->folders = std::int64_t(n);
  } else {
    state->folders = folders->get<std::int64_t>();
  }
  if (state->folders < 0) return std::nullopt;
  return state;
}

TurnOff turn_off_mac_browser(AppState& st, std::string_view base, std::string_view assistant) {
  return turn_off([&] { return mac_browser_call(st, base, assistant, std::nullopt); }, read_mac_device_state,
                  [&] { return mac_browser_call(st, base, assistant, false); });
}

TurnOff turn_off_mac_files(AppState& st, std::string_view base, std::string_view assistant) {
  // Both calls pass 0 folders; the GET sends no body, so the count goes out only with the PUT.
  return turn_off([&] { return mac_files_call(st, base, assistant, std::nullopt, 0); }, read_mac_files_state,
                  [&] { return mac_files_call(st, base, assistant, false, 0); });
}

Json turn_off_notice(const TurnOff& outcome) {
  if (outcome || nothing_to_switch_off(outcome.error())) return nullptr;
  return std::string(off_notice);
}

}  // namespace vorn
