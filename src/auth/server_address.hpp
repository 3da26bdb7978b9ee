#pragma once
// The server address the person types, turned into a bare origin.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

inline constexpr std::string_view kAddressPrompt = "Enter the address of your Vorn, like vorn.example.com";
inline constexpr std::string_view kJustTheAddressPrompt = "Enter just the address of your Vorn, like vorn.example.com";
inline constexpr std::string_view kNeedsHttps = "Vorn needs a secure (https) address";

// "localhost", "127.0.0.1", "[::1]" or a name under ".localhost", ".test" or ".local".
bool is_local_host(std::string_view lower_host);

// None (absent, null or blank) means the default server; otherwise
// "scheme://host[:port]" with the host in lower case and a default port left
// out. Plain http is taken only for a local host.
Result<std::optional<std::string>> normalise_server_address(const std::optional<std::string>& typed);

}  // namespace vorn
