#pragma once
// The local checks of an upload before anything is sent: the part name, the
// strict base64 of each file and the total size.
#include <chrono>
#include <cstddef>
#include <expected>

#include "portal/portal_answer.hpp"
#include "portal/requests.hpp"
#include "portal/sender.hpp"

namespace vorn {

inline constexpr std::size_t kUploadTotalLimit = 104857600;  // 100 MiB, inclusive

// The form to send, or the answer to reject with. Decoding stops at the first
// file that fails or that takes the total past the limit.
std::expected<PortalForm, PortalAnswer> upload_form(const UploadReq& req);

// timeout_ms held to 1..300 seconds, `fallback` when absent.
std::chrono::milliseconds held_timeout(const std::optional<std::uint64_t>& timeout_ms,
                                       std::chrono::milliseconds fallback);

}  // namespace vorn
