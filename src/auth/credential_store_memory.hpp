#pragma once
// A credential store in memory, for tests: entries in a map, and failures
// that a test arranges per operation and entry name.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/credential_store_backend.hpp"

namespace vorn {

class MemoryCredentialBackend final : public CredentialBackend {
 public:
  enum class Op { read, write, remove };

  // From now on, `op` on the entry `entry` (any service) fails with `message`.
  void fail(Op op, std::string entry, std::string message = "the store refused");
  // Every arranged failure ends.
  void recover();

  void put(std::string_view service, std::string_view entry, std::string_view secret);
  std::optional<std::string> get(std::string_view service, std::string_view entry) const;
  // Entry names stored under the service, sorted.
  std::vector<std::string> entries(std::string_view service) const;

  Result<std::optional<std::string>> read(std::string_view service, std::string_view entry) override;
  Result<void> write(std::string_view service, std::string_view entry,
                     std::string_view secret) override;
  Result<void> remove(std::string_view service, std::string_view entry) override;

 private:
  std::optional<std::string> failure(Op op, std::string_view entry) const;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::map<std::pair<Op, std::string>, std::string> failures_;
};

}  // namespace vorn
