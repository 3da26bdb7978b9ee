/*
 * Implements Base64 in a standard padded form and a URL-safe unpadded form over one shared encoder
 * and one strict shared decoder, plus SHA-256 and random bytes through OpenSSL. uuid_v4
 * hex-formats random bytes, and an OpenSSL failure ends the process instead of returning.
 */
#include "core/codec.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vorn {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each full 3-byte group becomes 4 characters; a tail of 1 byte gives 2 characters and "==", a
// tail of 2 bytes gives 3 characters and "=". For example, "M" (0x4D) yields sextets 19 and 16, so
// "TQ==".
std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Sized for the padded length, which is also an upper bound for the unpadded form.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) | static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// The two alphabets differ only in values 62 and 63; any other character gives -1.
int sextet(char c, bool url_safe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url_safe ? '-' : '+')) return 62;
  if (c == (url_safe ? '_' : '/')) return 63;
  return -1;
}

// Decodes unpadded text; a final group of 2 or 3 characters must leave its
// unused low bits zero, so every byte string has exactly one encoding.
std::optional<std::string> decode_unpadded(std::string_view text, bool url_safe) {
  // One leftover character carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c, url_safe);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // A byte is emitted each time 8 bits gather; bits shifted out of acc are already spent.
    // Tracing "TQ": 19 then 16 give acc 1232 with 12 bits, so the byte is 1232>>4 = 77 ("M") with
    // 4 bits left over, all zero.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Nonzero leftover bits would give a second text for the same bytes, such as "TR" for "M", so
  // they are refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

[[noreturn]] void randomness_failed() {
  std::fputs("system randomness\n", stderr);
  std::abort();
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two trailing "=" are stripped before decoding.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Any other "=" (a third one, or one inside) fails in decode_unpadded as a non-alphabet character.
  return decode_unpadded(text.substr(0, text.size() - padding), false);
}

std::optional<std::string> base64url_decode(std::string_view text) { return decode_unpadded(text, true); }

// One-shot EVP digest; the reported length is checked as well as the status.
std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    // Only an allocation failure inside OpenSSL gets here; no caller can do anything sensible with a wrong digest.
    std::fputs("sha256 failed\n", stderr);
    std::abort();
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so byte 0xA5 gives "a5".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  // A count of 0 returns an empty string without calling OpenSSL.
  std::string out(count, '\0');
  std::size_t done = 0;
  // RAND_bytes takes an int length; large requests go in chunks.
  while (done < count) {
    const std::size_t chunk = std::min<std::size_t>(count - done, 1 << 20);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      randomness_failed();
    }
    done += chunk;
  }
  return out;
}

std::string uuid_v4() {
  std::string raw = random_bytes(16);
  // Byte 6 gets the version nibble 4 and byte 8 the variant bits 10, as the UUID standard
  // requires.
  raw[6] = static_cast<char>((static_cast<std::uint8_t>(raw[6]) & 0x0F) | 0x40);
  raw[8] = static_cast<char>((static_cast<std::uint8_t>(raw[8]) & 0x3F) | 0x80);
  const std::string hex =
      hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  // Splits the 32 hex digits into groups of 8-4-4-4-12.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20, 12);
}

}  // namespace vorn
