/*
 * Implements the token and key stores over a CredentialBackend, storing tokens as compact JSON.
 * Each logical entry has five candidate names. A save writes under the first name the backend
 * accepts and then deletes the other four. A read scans the names in order and returns the first
 * usable value, and clear deletes all five. A read reports a backend error only when no usable
 * value was found; load turns that error into nothing.
 */
#include <optional>
#include <utility>

#include "auth/credential_store_backend.hpp"

namespace vorn {

std::array<std::string, 5> credential_names(std::string_view name) {
  std::string n(name);
  // For "srv" this gives "srv", "srv #2", "srv #3", "srv #4" and "srv #5", and that order is the
  // order of every scan.
  return {n, n + " #2", n + " #3", n + " #4", n + " #5"};
}

std::string tokens_to_stored_text(const Tokens& tokens) {
  Json object = Json::object();
  object["access_token"] = tokens.access_token;
  object["refresh_token"] = tokens.refresh_token;
  object["device_id"] = tokens.device_id;
  object["expires_at"] = tokens.expires_at;
  return json_compact(object);
}

namespace {

// Integers written with a fraction or exponent parse as floats and fail.
bool read_expires_at(const Json& value, std::uint64_t& out) {
  // Checked in this order so both unsigned and signed JSON integers are accepted. A signed value
  // such as -1 is refused rather than wrapped into a huge unsigned number.
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return true;
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(value.get<std::int64_t>());
    return true;
  }
  return false;
}

bool read_text(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

}  // namespace

Result<Tokens> tokens_from_stored_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& json = *parsed;
  Tokens tokens;
  // The array form is a second accepted shape, read positionally: access, refresh, device, expiry.
  if (json.is_array()) {
    // Any other length, whether three or five values, is refused before any value is read.
    if (json.size() != 4) return std::unexpected("expected 4 values");
    if (!read_text(json[0], tokens.access_token) || !read_text(json[1], tokens.refresh_token) ||
        !read_text(json[2], tokens.device_id) || !read_expires_at(json[3], tokens.expires_at))
      return std::unexpected("a value has the wrong type");
    return tokens;
  }
  if (!json.is_object()) return std::unexpected("expected an object");
  // Only these four keys are looked up, so extra keys in the object are ignored. A missing key is
  // reported by name.
  static constexpr std::array<std::string_view, 4> keys{"access_token", "refresh_token",
                                                        "device_id", "expires_at"};
  for (auto key : keys) {
    auto it = json.find(key);
    if (it == json.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    // The key decides which reader runs and into which field. Only expires_at uses the integer
    // reader; the other three must be strings.
    bool ok = key == "expires_at"      ? read_expires_at(*it, tokens.expires_at)
              : key == "access_token"  ? read_text(*it, tokens.access_token)
              : key == "refresh_token" ? read_text(*it, tokens.refresh_token)
                                       : read_text(*it, tokens.device_id);
    if (!ok) return std::unexpected("field `" + std::string(key) + "` has the wrong type");
  }
  return tokens;
}

namespace {

// Writes under the first name that takes the value, then deletes the other
// four so exactly one copy remains.
Result<void> save_under_names(CredentialBackend& backend, const std::string& service,
                              std::string_view name, std::string_view value) {
  // Example: if "N" refuses the write and "N #2" accepts it, written is 1. "N", "N #3", "N #4" and
  // "N #5" are then deleted.
  auto names = credential_names(name);
  std::string last_failure = "no entry could be written";
  std::optional<std::size_t> written;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto result = backend.write(service, names[i], value);
    if (result) {
      written = i;
      break;
    }
    last_failure = result.error();
  }
  // This runs only when all five writes failed, and only the last backend message is kept.
  if (!written) return std::unexpected("couldn't save to the keychain: " + last_failure);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (i != *written) (void)backend.remove(service, names[i]);
  return {};
}

void clear_names(CredentialBackend& backend, const std::string& service, std::string_view name) {
  for (const auto& n : credential_names(name)) (void)backend.remove(service, n);
}

bool valid_key(std::string_view key) {
  // The key must be 8 to 512 bytes, each a printable ASCII character other than space (33 to 126).
  // Any control character, space or non-ASCII byte refuses the key.
  if (key.size() < 8 || key.size() > 512) return false;
  for (unsigned char c : key)
    if (c < 33 || c > 126) return false;
  return true;
}

class BackendTokenStore final : public TokenStore {
 public:
  BackendTokenStore(std::shared_ptr<CredentialBackend> backend, std::string service)
      : backend_(std::move(backend)), service_(std::move(service)) {}

  // Any read error is flattened to "no tokens".
  std::optional<Tokens> load(std::string_view server) override { return read(server).value_or(std::nullopt); }

  Result<std::optional<Tokens>> read(std::string_view server) override {
    // The scan keeps going past a read error, and the last error seen is what gets reported.
    std::optional<std::string> unread;  // why a name could not be read
    for (const auto& name : credential_names(server)) {
      auto text = backend_->read(service_, name);
      if (!text) unread = text.error();
      if (!text || !*text) continue;
      // Text that does not parse is skipped, so a later name with a good copy can still supply the
      // tokens.
      if (auto tokens = tokens_from_stored_text(**text)) return std::optional<Tokens>(*tokens);
    }
    // If a usable entry was found after an error, that error was already dropped by returning
    // early. An error is reported only when nothing usable exists.
    if (unread) return std::unexpected(*unread);
    return std::optional<Tokens>();
  }

  Result<void> save(std::string_view server, const Tokens& tokens) override {
    return save_under_names(*backend_, service_, server, tokens_to_stored_text(tokens));
  }

  void clear(std::string_view server) override { clear_names(*backend_, service_, server); }

 private:
  std::shared_ptr<CredentialBackend> backend_;
  std::string service_;
};

class BackendKeyStore final : public KeyStore {
 public:
  BackendKeyStore(std::shared_ptr<CredentialBackend> backend, std::string service)
      : backend_(std::move(backend)), service_(std::move(service)) {}

  std::optional<std::string> load() override { return read().value_or(std::nullopt); }

  Result<std::optional<std::string>> read() override {
    std::optional<std::string> unread;
    for (const auto& name : credential_names(ollama_key_entry)) {
      auto text = backend_->read(service_, name);
      // As with tokens, a read error on one name does not stop the scan of the remaining names.
      if (!text) unread = text.error();
      if (!text || !*text) continue;
      // The first stored value decides, valid or not.
      if (valid_key(**text)) return *text;
      // Unlike the token scan, an invalid stored key ends the scan with nothing.
      return std::optional<std::string>();
    }
    if (unread) return std::unexpected(*unread);
    return std::optional<std::string>();
  }

  Result<void> save(std::string_view key) override {
    return save_under_names(*backend_, service_, ollama_key_entry, key);
  }

  void clear() override { clear_names(*backend_, service_, ollama_key_entry); }

 private:
  std::shared_ptr<CredentialBackend> backend_;
  std::string service_;
};

}  // namespace

std::shared_ptr<TokenStore> make_token_store(std::shared_ptr<CredentialBackend> backend,
                                             std::string service) {
  // The store holds a shared reference to the backend, so the backend lives as long as any store
  // built on it.
  return std::make_shared<BackendTokenStore>(std::move(backend), std::move(service));
}

std::shared_ptr<KeyStore> make_key_store(std::shared_ptr<CredentialBackend> backend,
                                         std::string service) {
  return std::make_shared<BackendKeyStore>(std::move(backend), std::move(service));
}

}  // namespace vorn
