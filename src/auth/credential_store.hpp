#pragma once
// The person's secrets in the system's credential store: sign-in tokens per
// server and the Ollama key. Each logical entry lives under one of five names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorn {

struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::string device_id;
  std::uint64_t expires_at = 0;  // Unix seconds
  bool operator==(const Tokens&) const = default;
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual std::optional<Tokens> load(std::string_view server) = 0;
  // As load, but fails when the store could not be read (unreachable,
  // locked), where load gives nothing: what a cache may remember is only
  // what was actually read.
  virtual Result<std::optional<Tokens>> read(std::string_view server) { return load(server); }
  virtual Result<void> save(std::string_view server, const Tokens& tokens) = 0;
  virtual void clear(std::string_view server) = 0;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual std::optional<std::string> load() = 0;
  // As load, but fails when the store could not be read.
  virtual Result<std::optional<std::string>> read() { return load(); }
  virtual Result<void> save(std::string_view key) = 0;
  virtual void clear() = 0;
};

}  // namespace vorn
