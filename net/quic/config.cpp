/*
 * Builds the TLS credentials a QUIC server presents and ties their lifetime to the config object.
 * Both public factories go through one builder, differing in the key check and in where the
 * protocol list comes from. The builder hands out a config only after certificate and key have
 * loaded; until then a failure leaves by exception and the destructor frees what was allocated.
 */
#include "net/quic/config.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <fmt/format.h>

#include "base/error.hpp"

namespace qz_net::quic {

namespace {

[[noreturn]] void tls_fail(const char* what, int rv) {
  qz_base::fail("{}: {}", what, gnutls_strerror(rv));
}

// Borrows the bytes without copying, so the span must outlive the datum. GnuTLS declares the
// pointer non-const, hence the cast; the imports below only read through it.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

}  // namespace

std::shared_ptr<const ServerConfig> ServerConfig::make(std::span<const std::uint8_t> cert_der,
                                                       std::span<const std::uint8_t> key_der,
                                                       TransportConfig transport, std::vector<std::string> alpn) {
  return build(cert_der, key_der, std::move(transport), std::move(alpn), true);
}

std::shared_ptr<const ServerConfig> ServerConfig::make_unchecked_for_tests(std::span<const std::uint8_t> cert_der,
                                                                           std::span<const std::uint8_t> key_der,
                                                                           TransportConfig transport) {
  return build(cert_der, key_der, std::move(transport), {std::string(kAlpn)}, false);
}

std::shared_ptr<const ServerConfig> ServerConfig::build(std::span<const std::uint8_t> cert_der,
                                                        std::span<const std::uint8_t> key_der,
                                                        TransportConfig transport, std::vector<std::string> alpn,
                                                        bool check_key) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<ServerConfig> config(new ServerConfig());
  config->transport_ = std::move(transport);
  config->alpn_ = std::move(alpn);

  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv != 0) tls_fail("TLS credentials", rv);
  // Stored before anything else can fail, so that unwinding frees the credentials through the
  // destructor.
  config->credentials_ = cred;
  // Must precede gnutls_certificate_set_x509_key, which is where GnuTLS compares the key with the
  // certificate.
  if (!check_key) gnutls_certificate_set_flags(cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);

  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_init(&crt);
  gnutls_x509_privkey_init(&key);
  const gnutls_datum_t cert = datum(cert_der);
  const gnutls_datum_t keyd = datum(key_der);
  int rv = gnutls_x509_crt_import(crt, &cert, GNUTLS_X509_FMT_DER);
  if (rv == 0) {
    rv = gnutls_x509_privkey_import(key, &keyd, GNUTLS_X509_FMT_DER);
    if (rv == 0) {
      rv = gnutls_certificate_set_x509_key(cred, &crt, 1, key);
      if (rv == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
        // The fail below skips the shared release further down, so both handles go here.
        gnutls_x509_crt_deinit(crt);
        gnutls_x509_privkey_deinit(key);
        qz_base::fail("the private key does not belong to the certificate");
      }
    }
  }
  // Reached on success and on import errors alike; rv is reported only after the handles are
  // released.
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  if (rv != 0) tls_fail("server certificate", rv);
  return config;
}

ServerConfig::~ServerConfig() {
  if (credentials_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
}

}  // namespace qz_net::quic
