#pragma once
// How this computer introduces itself at every sign-in.
#include <optional>
#include <string>

#include "core/env.hpp"
#include "core/json.hpp"

namespace vorn {

// The system's host name (gethostname), none when it has none.
std::optional<std::string> system_host_name();

// {"name": "Vorn Desktop on <computer>" (or "Vorn Desktop"), "platform": "linux"}.
// The computer's name is HOSTNAME, else COMPUTERNAME, else `system_host`,
// with ".local" endings removed.
Json device_info(const EnvReader& env, const std::optional<std::string>& system_host);
Json device_info();

}  // namespace vorn
