#pragma once
// Downloads a file to disk as it arrives, never more than a set size.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "net/http_client.hpp"

namespace vorn {

// GETs `url` as "application/octet-stream" into the new file `target` (mode
// 0600). Fails on a non-success status ("Download request failed with
// status: N"), a broken transfer, or a body that is not exactly
// `expected_size` bytes (reading stops as soon as it is longer).
Result<void> download_to_file(const HttpClient& client, const std::string& url, const std::filesystem::path& target,
                              std::uint64_t expected_size);

}  // namespace vorn
