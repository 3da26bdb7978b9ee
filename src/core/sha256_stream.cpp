/*
 * Feeds pieces of input to an OpenSSL EVP SHA-256 context held behind Context, so the header needs
 * no OpenSSL types. Construct, call update for each chunk in order, then call hex_digest, which
 * finalizes the context.
 */
#include "core/sha256_stream.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/codec.hpp"

namespace vorn {
namespace {

// Only an allocation failure inside OpenSSL gets here; a wrong digest helps no caller.
[[noreturn]] void digest_failed() {
  std::fputs("sha256 failed\n", stderr);
  std::abort();
}

}  // namespace

struct Sha256Stream::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  // An allocation or init failure aborts, so a constructed object always holds a ready context.
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) digest_failed();
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1) digest_failed();
}

std::string Sha256Stream::hex_digest() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // The length is checked against 32, so a short digest never reaches hex_lower.
  if (EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) != 1 || length != digest.size()) digest_failed();
  return hex_lower(digest);
}

}  // namespace vorn
