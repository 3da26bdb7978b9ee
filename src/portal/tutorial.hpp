#pragma once
// Tutorial media: files under "/portal/tutorials/" on the server, fetched
// without a token and answered as base64.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "portal/portal_answer.hpp"

namespace vorn {

class HttpClient;

inline constexpr std::size_t kTutorialSizeLimit = 62914560;  // 60 MiB, inclusive

// A stem of 1 to 80 ASCII letters, digits or "-", then ".mp4", ".jpg", ".vtt" or ".json".
bool is_tutorial_file_name(std::string_view name);

// The content-type header as sent, or "application/octet-stream" when it is
// missing or holds anything but visible ASCII and tab.
std::string tutorial_mime(const std::optional<std::string>& header);

// {"mime", "data_b64"} or the failure. Stops reading once past the size limit.
std::expected<Json, PortalAnswer> fetch_tutorial(const HttpClient& client, std::string_view base,
                                                 std::string_view name, std::chrono::milliseconds timeout);

}  // namespace vorn
