#pragma once
// Byte codecs, digests, randomness and identifiers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);  // no padding
// Strict: standard alphabet, padding required, no white space, zero trailing bits.
std::optional<std::string> base64_decode(std::string_view text);
// Strict: URL-safe alphabet, no padding, zero trailing bits.
std::optional<std::string> base64url_decode(std::string_view text);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);  // lower-case
std::string hex_lower(std::span<const std::uint8_t> bytes);

// From the system's random source; ends the process with "system randomness" if it fails.
std::string random_bytes(std::size_t count);
// Random UUID version 4, lower-case hyphenated text.
std::string uuid_v4();

}  // namespace vorn
