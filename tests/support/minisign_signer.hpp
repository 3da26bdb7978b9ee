#pragma once
// A minisign key pair made for one test: signs bytes in minisign's
// pre-hashed format, as the minisign tool does by default.
#include <string>
#include <string_view>

namespace vorn::testing {

class MinisignSigner {
 public:
  MinisignSigner();
  // The key line of the public key file (base64).
  std::string public_key() const;
  // The text of a .minisig file for `bytes`.
  std::string sign(std::string_view bytes, std::string_view trusted_comment = "timestamp:0\tfile:test") const;

 private:
  std::string key_id_;
  std::string public_;
  std::string secret_;
};

}  // namespace vorn::testing
