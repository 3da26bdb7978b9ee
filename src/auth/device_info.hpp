#pragma once
// How this computer introduces itself at every sign-in.
#include "core/env.hpp"
#include "core/json.hpp"

namespace vorn {

// {"name": "Vorn Desktop on <computer>" (or "Vorn Desktop"), "platform": "linux"}.
// The computer's name is HOSTNAME, else COMPUTERNAME, with ".local" endings removed.
Json device_info(const EnvReader& env);
Json device_info();

}  // namespace vorn
