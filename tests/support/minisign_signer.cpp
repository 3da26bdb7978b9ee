/*
 * Makes a fresh Ed25519 key pair with libsodium and writes minisign text for it. sign hashes the
 * bytes with BLAKE2b, signs the digest, then signs that signature together with the trusted
 * comment as the global signature, and emits both as base64 lines under the comment lines.
 */
#include "support/minisign_signer.hpp"

#include <sodium.h>

#include <stdexcept>

#include "core/codec.hpp"

namespace vorn::testing {

MinisignSigner::MinisignSigner() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // The same random 8-byte key id is placed in the public key and in each signature line, after
  // the algorithm tag.
  key_id_ = random_bytes(8);
  public_.assign(reinterpret_cast<char*>(pk), sizeof pk);
  secret_.assign(reinterpret_cast<char*>(sk), sizeof sk);
}

std::string MinisignSigner::public_key() const { return base64_encode("Ed" + key_id_ + public_); }

std::string MinisignSigner::sign(std::string_view bytes, std::string_view trusted_comment) const {
  const auto* sk = reinterpret_cast<const unsigned char*>(secret_.data());
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                     0);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
  std::string signature(reinterpret_cast<char*>(sig), sizeof sig);
  // The global signature covers the raw 64-byte signature followed by the trusted comment, so
  // changing the comment text breaks verification.
  std::string global_input = signature + std::string(trusted_comment);
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), sk);
  return "untrusted comment: signature from a test key\n" + base64_encode("ED" + key_id_ + signature) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         base64_encode(std::string(reinterpret_cast<char*>(global), sizeof global)) + "\n";
}

}  // namespace vorn::testing
