#pragma once
// The credential store on Linux: the Secret Service through libsecret, one
// item per entry, found by the attributes {service, entry}. There is no
// fallback to a file: without a Secret Service, loads find nothing and saves
// fail.
#include <memory>
#include <string>
#include <string_view>

#include "auth/credential_store_backend.hpp"

namespace vorn {

// The application's identifier, under which every entry is filed.
inline constexpr std::string_view credential_service = "app.vorn.desktop";

class SecretServiceBackend final : public CredentialBackend {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view entry) override;
  Result<void> write(std::string_view service, std::string_view entry,
                     std::string_view secret) override;
  Result<void> remove(std::string_view service, std::string_view entry) override;
};

std::shared_ptr<TokenStore> make_token_store(std::string service = std::string(credential_service));
std::shared_ptr<KeyStore> make_key_store(std::string service = std::string(credential_service));

}  // namespace vorn
