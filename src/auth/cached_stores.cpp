#include "auth/cached_stores.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "auth/server_tokens.hpp"

namespace vorn {
namespace {

// Entries by name, each read from the system's store until one read gets an
// answer (a value, or that there is none); a read that failed (the store
// locked or unreachable) is not remembered, so the next use asks again. Two locks:
// `io_` keeps the store and memory in step (one read or write of the store at
// a time), `memory_mutex_` is held only to copy a value, so a read of a known
// entry never waits behind the store.
template <class Value>
class Remembered {
 public:
  std::optional<Value> load(std::string_view name, const std::function<Result<std::optional<Value>>()>& read) {
    std::optional<Value> value;
    if (known(name, value)) return value;
    std::lock_guard io(io_);
    if (known(name, value)) return value;  // read by another caller meanwhile
    auto answer = read();
    if (!answer) return std::nullopt;  // reads as nothing for now, and is asked again
    remember(name, *answer);
    return *answer;
  }

  Result<void> save(std::string_view name, const Value& value, const std::function<Result<void>()>& write) {
    std::lock_guard io(io_);
    auto saved = write();
    // A failed save wrote nothing: what memory holds is still the truth.
    if (saved) remember(name, value);
    return saved;
  }

  void clear(std::string_view name, const std::function<void()>& erase) {
    std::lock_guard io(io_);
    erase();
    remember(name, std::nullopt);
  }

 private:
  bool known(std::string_view name, std::optional<Value>& value) const {
    std::lock_guard lock(memory_mutex_);
    auto it = memory_.find(name);
    if (it == memory_.end()) return false;
    value = it->second;
    return true;
  }
  void remember(std::string_view name, std::optional<Value> value) {
    std::lock_guard lock(memory_mutex_);
    memory_.insert_or_assign(std::string(name), std::move(value));
  }

  std::mutex io_;
  mutable std::mutex memory_mutex_;
  std::map<std::string, std::optional<Value>, std::less<>> memory_;  // none: known to be absent
};

class CachedTokenStore final : public TokenStore {
 public:
  explicit CachedTokenStore(std::shared_ptr<TokenStore> stored) : stored_(std::move(stored)) {}

  std::optional<Tokens> load(std::string_view server) override {
    return memory_.load(server, [&] { return stored_->read(server); });
  }
  Result<void> save(std::string_view server, const Tokens& tokens) override {
    return memory_.save(server, tokens, [&] { return stored_->save(server, tokens); });
  }
  void clear(std::string_view server) override {
    memory_.clear(server, [&] { stored_->clear(server); });
  }

 private:
  std::shared_ptr<TokenStore> stored_;
  Remembered<Tokens> memory_;
};

class CachedKeyStore final : public KeyStore {
 public:
  explicit CachedKeyStore(std::shared_ptr<KeyStore> stored) : stored_(std::move(stored)) {}

  std::optional<std::string> load() override {
    return memory_.load(kName, [&] { return stored_->read(); });
  }
  Result<void> save(std::string_view key) override {
    return memory_.save(kName, std::string(key), [&] { return stored_->save(key); });
  }
  void clear() override {
    memory_.clear(kName, [&] { stored_->clear(); });
  }

 private:
  static constexpr std::string_view kName = "key";
  std::shared_ptr<KeyStore> stored_;
  Remembered<std::string> memory_;
};

}  // namespace

std::shared_ptr<TokenStore> make_cached_token_store(std::shared_ptr<TokenStore> stored) {
  return std::make_shared<CachedTokenStore>(std::move(stored));
}

std::shared_ptr<KeyStore> make_cached_key_store(std::shared_ptr<KeyStore> stored) {
  return std::make_shared<CachedKeyStore>(std::move(stored));
}

void preload_credentials(AppState& st) {
  if (st.token_store) (void)st.token_store->load(server_base_url(st));
  if (st.key_store) (void)st.key_store->load();
}

}  // namespace vorn
