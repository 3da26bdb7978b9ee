/*
 * Reads, writes and removes credentials in the desktop Secret Service through libsecret's blocking
 * password calls, each item found by two string attributes, "service" and "entry", under one fixed
 * schema. Each method copies its string views into std::string so that the C API gets
 * NUL-terminated text, and it hands any GError to take_error to build the Result's failure. The
 * two factories give a new backend to the generic token and key store builders.
 */
#include "platform/secret_service.hpp"

#include <libsecret/secret.h>

#include "platform/glib_error.hpp"

namespace vorn {
namespace {

const SecretSchema* credential_schema() {
  // Static, so the pointer stays valid across calls; the entry with a null name ends the attribute
  // list.
  static const SecretSchema schema = {
      "app.vorn.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

}  // namespace

Result<std::optional<std::string>> SecretServiceBackend::read(std::string_view service, std::string_view entry) {
  std::string s(service), e(entry);
  GError* error = nullptr;
  // The attribute name/value pairs are varargs, ended by the trailing nullptr.
  gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service",
                                              s.c_str(), "entry", e.c_str(), nullptr);
  // No item and no error: the store was asked and holds nothing under that name.
  if (secret == nullptr && error == nullptr) return std::optional<std::string>();
  // A null result with an error set means the lookup itself failed, not that the item is absent.
  if (secret == nullptr) return std::unexpected(take_error(error, "the Secret Service couldn't be read"));
  std::string value(secret);
  // The value has been copied, so the caller-owned string can be freed here.
  secret_password_free(secret);
  if (error != nullptr) g_error_free(error);
  return value;
}

Result<void> SecretServiceBackend::write(std::string_view service, std::string_view entry,
                                         std::string_view secret) {
  // The store takes a C string: a NUL would silently cut the value short.
  if (secret.find('\0') != std::string_view::npos)
    return std::unexpected("the value contains a NUL character");
  std::string s(service), e(entry), value(secret);
  // A readable item label, for example entry "token" under service "mail" gives "token (mail)".
  std::string label = e + " (" + s + ")";
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT,
                                               label.c_str(), value.c_str(), nullptr, &error,
                                               "service", s.c_str(), "entry", e.c_str(), nullptr);
  if (!stored) return std::unexpected(take_error(error, "the Secret Service refused the item"));
  if (error != nullptr) g_error_free(error);
  return {};
}

Result<void> SecretServiceBackend::remove(std::string_view service, std::string_view entry) {
  std::string s(service), e(entry);
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &error, "service",
                                                s.c_str(), "entry", e.c_str(), nullptr);
  // Clearing gives false both when nothing matched and on a failure, so either case returns an
  // error here.
  if (!removed) return std::unexpected(take_error(error, "no such entry"));
  if (error != nullptr) g_error_free(error);
  return {};
}

std::shared_ptr<TokenStore> make_token_store(std::string service) {
  return make_token_store(std::make_shared<SecretServiceBackend>(), std::move(service));
}

std::shared_ptr<KeyStore> make_key_store(std::string service) {
  return make_key_store(std::make_shared<SecretServiceBackend>(), std::move(service));
}

}  // namespace vorn
