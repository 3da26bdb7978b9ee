#pragma once
// PKCE (RFC 7636, method S256) and the random app state of the browser flows.
#include <string>
#include <string_view>

namespace vorn {

struct PkcePair {
  std::string verifier;   // base64url of 32 random bytes (43 characters)
  std::string challenge;  // base64url of SHA-256 of the verifier's characters (43 characters)
  std::string state;      // base64url of 24 random bytes (32 characters)
};

std::string pkce_challenge(std::string_view verifier);

// Ends the process with "system randomness" when the random source fails.
PkcePair make_pkce();

}  // namespace vorn
