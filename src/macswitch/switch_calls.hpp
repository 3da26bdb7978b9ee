#pragma once
// The server side of the browser and files switches: one GET or PUT each, and
// the turn-off built on them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "portal/portal_answer.hpp"

namespace vorn {

struct AppState;

inline constexpr std::string_view off_notice =
    "It's off on this Mac. Vorn couldn't be told just now, and will be when it's reachable.";

struct MacDeviceState {
  bool on = false;
  bool this_device = false;
  bool connected = false;
  std::int64_t folders = 0;  // files switch only
};

using SwitchAnswer = std::expected<Json, PortalAnswer>;
using TurnOff = std::expected<void, PortalAnswer>;

// GET without a value, PUT {"on": value} with one.
SwitchAnswer mac_browser_call(AppState& st, std::string_view base, std::string_view assistant,
                              std::optional<bool> on);
// GET without a value, PUT {"on": value, "folders": folders} with one.
SwitchAnswer mac_files_call(AppState& st, std::string_view base, std::string_view assistant,
                            std::optional<bool> on, std::int64_t folders);

// Strict readers: every member they need, of its JSON type, or nothing.
std::optional<MacDeviceState> read_mac_device_state(const Json& answer);
std::optional<MacDeviceState> read_mac_files_state(const Json& answer);

TurnOff turn_off_mac_browser(AppState& st, std::string_view base, std::string_view assistant);
TurnOff turn_off_mac_files(AppState& st, std::string_view base, std::string_view assistant);

// What a switch-off answers in "notice" after its turn-off.
Json turn_off_notice(const TurnOff& outcome);

}  // namespace vorn
