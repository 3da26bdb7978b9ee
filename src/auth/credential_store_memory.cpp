/*
 * Provides an in-memory CredentialBackend for tests. It keeps a map from (service, entry) to
 * secret and a map of arranged failures keyed by (operation, entry name), both guarded by one
 * mutex. read, write and remove check for an arranged failure first, so a failing call leaves the
 * stored items unchanged. put and get skip the failure check, so a test can set up or inspect
 * entries even while failures are arranged.
 */
#include "auth/credential_store_memory.hpp"

namespace vorn {

void MemoryCredentialBackend::fail(Op op, std::string entry, std::string message) {
  std::lock_guard lock(mutex_);
  // Keyed without the service, so the failure applies to that entry name under every service. A
  // second call for the same pair replaces the message.
  failures_[{op, std::move(entry)}] = std::move(message);
}

void MemoryCredentialBackend::recover() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void MemoryCredentialBackend::put(std::string_view service, std::string_view entry,
                                  std::string_view secret) {
  std::lock_guard lock(mutex_);
  // Overwrites any existing secret without checking failures.
  items_[{std::string(service), std::string(entry)}] = std::string(secret);
}

std::optional<std::string> MemoryCredentialBackend::get(std::string_view service,
                                                        std::string_view entry) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({std::string(service), std::string(entry)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> MemoryCredentialBackend::entries(std::string_view service) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // Map keys are ordered pairs, so the names of one service come out in sorted order.
  for (const auto& [key, value] : items_)
    if (key.first == service) names.push_back(key.second);
  return names;
}

// This does not lock; its callers read, write and remove already hold mutex_. Locking here again
// would deadlock on the non-recursive mutex.
std::optional<std::string> MemoryCredentialBackend::failure(Op op, std::string_view entry) const {
  auto it = failures_.find({op, std::string(entry)});
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<std::string>> MemoryCredentialBackend::read(std::string_view service,
                                                                 std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (auto message = failure(Op::read, entry)) return std::unexpected(*message);
  auto it = items_.find({std::string(service), std::string(entry)});
  // A missing entry is not an error: read returns an empty optional, matching the backend
  // contract.
  if (it == items_.end()) return std::optional<std::string>();
  return it->second;
}

Result<void> MemoryCredentialBackend::write(std::string_view service, std::string_view entry,
                                            std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto message = failure(Op::write, entry)) return std::unexpected(*message);
  items_[{std::string(service), std::string(entry)}] = std::string(secret);
  return {};
}

Result<void> MemoryCredentialBackend::remove(std::string_view service, std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (auto message = failure(Op::remove, entry)) return std::unexpected(*message);
  // Unlike read, removing an absent entry is an error. save_under_names and clear_names ignore it.
  if (items_.erase({std::string(service), std::string(entry)}) == 0)
    return std::unexpected("no such entry");
  return {};
}

}  // namespace vorn
