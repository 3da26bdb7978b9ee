#pragma once
// How this computer introduces itself at every sign-in.
#include <optional>
#include <string>
#include <functional>

#include "core/json.hpp"

namespace vorn {

using DeviceEnv = std::function<std::optional<std::string>(const char* name)>;

// {"name": "Vorn Desktop on <computer>" (or "Vorn Desktop"), "platform": "linux"}.
// The computer's name is HOSTNAME, else COMPUTERNAME, with ".local" endings removed.
Json device_info(const DeviceEnv& env);
Json device_info();

}  // namespace vorn
