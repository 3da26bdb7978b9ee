#pragma once
// minisign signatures: Ed25519 over the BLAKE2b-512 hash of the file, and a
// second signature binding the trusted comment to the first.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Reads a public key given as base64 text: either the key line of a minisign
// public key file, or the whole file (comment line and key line) base64-encoded.
Result<MinisignKey> parse_minisign_public_key(std::string_view text);

struct MinisignSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the text of a .minisig file. Only pre-hashed signatures (minisign's
// default) are accepted: they let a large file be checked as it is read.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks that the signature is this key's and that its trusted comment is the
// one signed with it; the file is not needed for that.
Result<void> verify_minisign_comment(const MinisignKey& key, const MinisignSignature& signature);

// Checks the file's bytes and the trusted comment against the key. Fails
// with a text saying what does not match.
Result<void> verify_minisign_file(const MinisignKey& key, const MinisignSignature& signature,
                                  const std::filesystem::path& file);

}  // namespace vorn
