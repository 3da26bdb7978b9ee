/*
 * Parses minisign public keys and signatures and checks them with libsodium's Ed25519. A key
 * decodes to "Ed", an 8-byte key id and a 32-byte public key. A signature's second line decodes to
 * "ED", a key id and a signature over the file's BLAKE2b digest; its fourth line decodes to a
 * signature over that signature followed by the trusted comment. verify_minisign_file hashes the
 * file, checks the first signature, then hands over to verify_minisign_comment for the second.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "core/codec.hpp"
#include "core/text.hpp"

namespace vorn {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Drops one trailing '\r' per line so CRLF text parses; a final newline adds no empty last line,
// but blank lines in between are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Copies exactly N bytes; each caller checks the decoded size before slicing.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

// sodium_init runs on first use only, and its result is kept for every later call.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<MinisignKey> parse_minisign_public_key(std::string_view text) {
  auto bad = [] { return std::unexpected(std::string("the update public key isn't a minisign public key")); };
  auto decoded = base64_decode(trim_ascii(text));
  if (!decoded) return bad();
  // The whole key file, base64-encoded: its key line is what counts.
  if (decoded->starts_with(kUntrustedPrefix)) {
    auto lines = lines_of(*decoded);
    if (lines.size() < 2) return bad();
    decoded = base64_decode(trim_ascii(lines[1]));
    if (!decoded) return bad();
  }
  // 42 bytes: 2 for "Ed", 8 for the key id, 32 for the public key, matching the slices below.
  if (decoded->size() != 42 || decoded->substr(0, 2) != "Ed") return bad();
  MinisignKey key;
  copy_bytes(key.key_id, std::string_view(*decoded).substr(2, 8));
  copy_bytes(key.public_key, std::string_view(*decoded).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto bad = [](std::string why) { return std::unexpected("the update's signature isn't valid: " + why); };
  auto lines = lines_of(text);
  // Expected lines: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return bad("it isn't a minisign signature");
  auto sig = base64_decode(trim_ascii(lines[1]));
  auto global = base64_decode(trim_ascii(lines[3]));
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return bad("it isn't a minisign signature");
  // "Ed" signs the raw file; only "ED", which signs its hash, is accepted.
  if (sig->substr(0, 2) == "Ed") return bad("only pre-hashed signatures are accepted");
  if (sig->substr(0, 2) != "ED") return bad("unknown signature algorithm");
  MinisignSignature out;
  copy_bytes(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_bytes(out.signature, std::string_view(*sig).substr(10, 64));
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(out.global_signature, *global);
  return out;
}

Result<void> verify_minisign_comment(const MinisignKey& key, const MinisignSignature& signature) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature check couldn't start"));
  if (signature.key_id != key.key_id)
    return std::unexpected(std::string("the update is signed with another key than this build trusts"));
  // The trusted comment is signed together with the file's signature.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  // The global signature covers the 64 signature bytes followed by the comment text, joined in
  // this order.
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key.data()) != 0)
    return std::unexpected(std::string("the update signature's trusted comment has been changed"));
  return {};
}

Result<void> verify_minisign_file(const MinisignKey& key, const MinisignSignature& signature,
                                  const std::filesystem::path& file) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature check couldn't start"));
  if (signature.key_id != key.key_id)
    return std::unexpected(std::string("the update is signed with another key than this build trusts"));

  crypto_generichash_state state;
  // An unkeyed hash with the largest output, the digest that an "ED" signature is made over.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("the downloaded update can't be read: " + file.string());
  std::vector<char> buffer(1 << 16);
  // The last read can reach end of file with a partial count, so gcount is hashed before the
  // stream is tested again; afterwards only bad() counts as a read failure, since eof and fail
  // mark the normal end.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = in.gcount();
    if (n > 0) crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                         static_cast<unsigned long long>(n));
  }
  if (in.bad()) return std::unexpected("the downloaded update can't be read: " + file.string());
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());

  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.public_key.data()) != 0)
    return std::unexpected(std::string("the update's signature doesn't match its content"));
  // The trusted comment is checked only after the content signature has passed.
  return verify_minisign_comment(key, signature);
}

}  // namespace vorn
