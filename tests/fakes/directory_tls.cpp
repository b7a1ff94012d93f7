/*
 * Generates two unrelated certificate authorities in memory, each with one leaf for localhost, and
 * keeps the needed parts as PEM text. Within make each root comes before its leaf, because the
 * leaf takes its issuer name and signature from it. TestAuthority::get runs make on first use and
 * returns the same object afterwards. trust_test_authority hands over the first root alone, so the
 * stranger leaf chains to a root that is not added here.
 */
#include "tests/fakes/directory_tls.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "signal/tls_trust.hpp"

namespace qz_test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "key generation");
  return Key(k, EVP_PKEY_free);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still belongs to this function and is freed below.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a root: the certificate's own subject becomes its issuer name, and the
// caller passes the same key as key and issuer_key.
Cert make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  Cert cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer != nullptr ? issuer : cert.get();
  if (ca) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  // The identifier is hashed from the public key, so the key must be set before this. Signing
  // comes last because the signature covers all the fields above.
  add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

TestAuthority make() {
  TestAuthority a;
  Key ca_key = new_key();
  Cert ca = make_cert("quenzel test root", ca_key.get(), nullptr, ca_key.get(), true, 1);
  Key leaf_key = new_key();
  Cert leaf = make_cert("localhost", leaf_key.get(), ca.get(), ca_key.get(), false, 2);
  Key other_ca_key = new_key();
  Cert other_ca = make_cert("unrelated root", other_ca_key.get(), nullptr, other_ca_key.get(), true, 3);
  Key stranger_key = new_key();
  Cert stranger = make_cert("localhost", stranger_key.get(), other_ca.get(), other_ca_key.get(), false, 4);
  a.root_pem = cert_pem(ca.get());
  a.server_cert_pem = cert_pem(leaf.get());
  a.server_key_pem = key_pem(leaf_key.get());
  a.stranger_cert_pem = cert_pem(stranger.get());
  a.stranger_key_pem = key_pem(stranger_key.get());
  return a;
}

}  // namespace

const TestAuthority& TestAuthority::get() {
  static const TestAuthority a = make();
  return a;
}

void trust_test_authority() {
  // The static's initialiser runs once, even with several threads calling; if it throws, the next
  // call tries again.
  static const bool trusted = [] {
    qz_signal::tls_trust::add_extra_root(TestAuthority::get().root_pem);
    return true;
  }();
  (void)trusted;
}

}  // namespace qz_test
