/*
 * Builds a certificate authority in memory with OpenSSL. The constructor makes a self-signed P-256
 * CA and keeps only its certificate and key as PEM text. issue() parses both back, makes a fresh
 * key and signs a leaf certificate for one DNS name. check turns any OpenSSL failure into a
 * std::runtime_error, and each helper holds a BIO only until its PEM text has been copied out.
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace vorn::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// Takes ownership of bio: BIO_get_mem_data points into the BIO's own buffer, so the text is copied
// before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  return bio_text(bio);
}

std::string write_cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "cert pem");
  return bio_text(bio);
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving the context both issuer and subject lets the configured extension refer to either
  // certificate while it is built.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (itself when no issuer).
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::string& dns_name) {
  // Shared across calls, so each certificate made here gets its own serial: 1 for the first, 2 for
  // the next, and so on.
  static long serial = 1;
  Cert cert(X509_new(), X509_free);
  // The version field 2 marks an X.509 v3 certificate, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Validity runs from one hour before now to one day after, so a certificate made just now
  // already counts as valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // With no issuer the certificate signs itself, so its issuer name is its own subject name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // A CA gets critical basic constraints and a key usage allowing it to sign certificates and
  // CRLs; a leaf is marked as no CA and carries dns_name as its subject alternative name.
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, ("DNS:" + dns_name).c_str());
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

Key read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  check(key != nullptr, "read key");
  return key;
}

Cert read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(bio);
  check(cert != nullptr, "read cert");
  return cert;
}

}  // namespace

TestCa::TestCa() {
  Key key = new_key();
  Cert cert = make_cert(key.get(), "Vorn test CA", nullptr, key.get(), true, "");
  ca_ = TestIdentity{write_cert_pem(cert.get()), key_pem(key.get())};
}

TestIdentity TestCa::issue(const std::string& dns_name) const {
  // The CA exists only as PEM, so every call parses its key and certificate again; each issued
  // certificate has a new key of its own.
  Key ca_key = read_key(ca_.key_pem);
  Cert ca_cert = read_cert(ca_.cert_pem);
  Key key = new_key();
  Cert cert = make_cert(key.get(), dns_name, ca_cert.get(), ca_key.get(), false, dns_name);
  return TestIdentity{write_cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace vorn::test
