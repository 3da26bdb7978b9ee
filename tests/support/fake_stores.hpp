/*
 * Keeps tokens per server and a single key in memory behind a mutex, so tests can drive code
 * written against TokenStore and KeyStore, count loads and make token saves fail on demand.
 */
#pragma once
// In-memory credential stores for tests.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "auth/credential_store.hpp"

namespace vorn::test {

class MemoryTokenStore final : public TokenStore {
 public:
  std::optional<Tokens> load(std::string_view server) override {
    // Counts every call, hits and misses alike; the counter is atomic, so it is bumped before the
    // lock is taken.
    ++loads;
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(std::string(server));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  Result<void> save(std::string_view server, const Tokens& tokens) override {
    std::lock_guard lock(mutex_);
    // When fail_saves is set, the stored entry is left as it was and the error is returned
    // instead.
    if (fail_saves) return std::unexpected(std::string("the credential store refused the entry"));
    tokens_[std::string(server)] = tokens;
    return {};
  }
  void clear(std::string_view server) override {
    std::lock_guard lock(mutex_);
    tokens_.erase(std::string(server));
  }
  // Atomics, so a test thread can flip or read them while another thread is inside a store call.
  std::atomic<bool> fail_saves{false};
  std::atomic<int> loads{0};

 private:
  std::mutex mutex_;
  std::map<std::string, Tokens> tokens_;
};

class MemoryKeyStore final : public KeyStore {
 public:
  std::optional<std::string> load() override {
    ++loads;
    std::lock_guard lock(mutex_);
    return key_;
  }
  Result<void> save(std::string_view key) override {
    std::lock_guard lock(mutex_);
    key_ = std::string(key);
    return {};
  }
  void clear() override {
    std::lock_guard lock(mutex_);
    key_.reset();
  }
  std::atomic<int> loads{0};

 private:
  std::mutex mutex_;
  std::optional<std::string> key_;
};

}  // namespace vorn::test
