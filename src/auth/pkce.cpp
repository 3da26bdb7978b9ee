/*
 * Builds the S256 PKCE values and the app state for browser sign-in. The challenge is the
 * base64url SHA-256 of the verifier's text, not of its raw random bytes.
 */
#include "auth/pkce.hpp"

#include "core/codec.hpp"

namespace vorn {

std::string pkce_challenge(std::string_view verifier) {
  auto digest = sha256(verifier);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

PkcePair make_pkce() {
  PkcePair pair;
  pair.verifier = base64url_encode(random_bytes(32));
  pair.challenge = pkce_challenge(pair.verifier);
  pair.state = base64url_encode(random_bytes(24));
  return pair;
}

}  // namespace vorn
