#pragma once
// The credential-store rules (five entry names, save/load/clear) over a small
// backend that reads, writes and deletes one entry named by (service, entry).
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credential_store.hpp"
#include "core/json.hpp"

namespace vorn {

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // Nothing when there is no such entry; fails when the store cannot be
  // reached or read.
  virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view entry) = 0;
  virtual Result<void> write(std::string_view service, std::string_view entry,
                             std::string_view secret) = 0;
  virtual Result<void> remove(std::string_view service, std::string_view entry) = 0;
};

// N, "N #2", "N #3", "N #4", "N #5".
std::array<std::string, 5> credential_names(std::string_view name);

// Compact JSON, keys in declared order.
std::string tokens_to_stored_text(const Tokens& tokens);
// An object with the four keys in any order (unknown keys skipped, a key
// twice refused) or an array of the four values in declared order;
// expires_at a non-negative integer.
Result<Tokens> tokens_from_stored_text(std::string_view text);

inline constexpr std::string_view ollama_key_entry = "ollama-api-key";

std::shared_ptr<TokenStore> make_token_store(std::shared_ptr<CredentialBackend> backend,
                                             std::string service);
std::shared_ptr<KeyStore> make_key_store(std::shared_ptr<CredentialBackend> backend,
                                         std::string service);

}  // namespace vorn
