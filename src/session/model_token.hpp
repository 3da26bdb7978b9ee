#pragma once
// The short-lived token with which the local model proxy reaches the server's
// hosted model: fetched with the person's sign-in, checked, and kept in memory
// until shortly before it expires.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/credential_store.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace vorn {

// The five characters the server's model tokens begin with, a build setting.
std::string_view model_token_prefix();

// 5 to 511 bytes of visible ASCII that begin with `prefix`.
bool check_model_token(std::string_view token, std::string_view prefix = model_token_prefix());

// One turn's source of model tokens, shared by the proxy's request threads.
class ModelTokenSource {
 public:
  struct Options {
    std::string server;                    // the server base address when the turn started
    std::optional<std::string> assistant;  // the assistant the turn works for
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<TokenStore> tokens;
    std::string prefix = std::string(model_token_prefix());
    const Clock* clock = nullptr;  // the system's when not set
  };
  explicit ModelTokenSource(Options options);

  const std::string& server() const { return options_.server; }
  const HttpClient& client() const { return *options_.client; }

  // A token, from the cache unless `force` or it expires within 60 s. One
  // fetch at a time: a caller that waited finds what the one before cached.
  // `stop` ends a request in flight (the proxy is going away).
  Result<std::string> fetch(bool force, std::stop_token stop = {});

 private:
  Options options_;
  std::mutex mutex_;  // held across the server requests
  std::optional<std::string> token_;
  std::int64_t expires_at_ = 0;
};

inline Result<std::string> fetch_model_token(ModelTokenSource& source, bool force, std::stop_token stop = {}) {
  return source.fetch(force, std::move(stop));
}

// The token's lifetime from the answer's "expires_in": a non-negative integer
// held to 60..3600, anything else 300.
std::int64_t model_token_lifetime(const Json& answer);

}  // namespace vorn
