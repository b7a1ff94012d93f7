// Certificate identity and certificate pinning.
//
// A host is known by one self-signed certificate: its fingerprint (SHA-256 of the DER bytes) is
// what directories, Team records and viewers hold. No chain, name or validity period is ever
// checked; a server is trusted when the certificate it presents hashes to a fingerprint the caller
// already knows, and the TLS handshake signature still proves it holds the matching key.
//
// This file also holds the QUIC settings built on top of that: the client configuration with the
// pinned verifier, the transport settings of control and media connections, the connect helpers
// and the fingerprint probe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "net/quic/config.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_net {

using Fingerprint = std::array<std::uint8_t, 32>;

// How the private key of an identity is encoded.
enum class KeyKind { Pkcs8, Sec1, Pkcs1 };

// A host's TLS identity: self-signed certificate and private key, named by the SHA-256 of the
// certificate. Immutable once made; copies share nothing mutable. The key bytes are wiped when
// the value is released.
class Identity {
 public:
  // A new P-256 key pair and a self-signed certificate for the name "quenzel".
  static Identity generate();
  // Reads the "CERTIFICATE" block and then the "PRIVATE KEY" block of `pem`. Errors: "no
  // CERTIFICATE block", "no PRIVATE KEY block", "bad private key: unknown or invalid key format".
  static Identity from_pem(std::string_view pem);
  // load_or_create_identity (below).
  static Identity load_or_create(const std::filesystem::path& path);

  Identity(const Identity& other);
  Identity& operator=(const Identity& other);
  Identity(Identity&&) noexcept;
  Identity& operator=(Identity&&) noexcept;
  ~Identity();

  // An independent copy.
  Identity clone() const { return *this; }

  // The certificate block followed by the key block.
  std::string to_pem() const;
  // 64 lowercase hexadecimal characters.
  std::string fingerprint_hex() const;

  const std::vector<std::uint8_t>& cert_der() const noexcept { return cert_der_; }
  const std::vector<std::uint8_t>& key_der() const noexcept { return key_der_; }
  KeyKind key_kind() const noexcept { return key_kind_; }
  const Fingerprint& fingerprint() const noexcept { return fingerprint_; }

  // The TLS server settings of a listener presenting this identity: the certificate as a chain of
  // one with its key, ALPN "quenzel/0" and the given transport settings. Fails when the key does
  // not belong to the certificate.
  std::shared_ptr<const quic::ServerConfig> server_config(const quic::TransportConfig& transport) const;

 private:
  Identity(std::vector<std::uint8_t> cert, std::vector<std::uint8_t> key, KeyKind kind);
  void wipe() noexcept;

  std::vector<std::uint8_t> cert_der_;
  std::vector<std::uint8_t> key_der_;
  KeyKind key_kind_ = KeyKind::Pkcs8;
  Fingerprint fingerprint_{};
};

// SHA-256 of `der`.
Fingerprint sha256(std::span<const std::uint8_t> der);
// True when both fingerprints are equal, compared in constant time.
bool fingerprint_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// The kind of a DER private key from its leading bytes; nullopt when it is none of the three.
std::optional<KeyKind> classify_key(std::span<const std::uint8_t> der);

// One PEM block: begin line, base64 body in lines of 64 characters, end line, each ending in "\n".
std::string pem_block(std::string_view label, std::span<const std::uint8_t> der);
// The decoded body of the first block with `label` in `text`, or nullopt when there is none or its
// body is not base64.
std::optional<std::vector<std::uint8_t>> pem_extract(std::string_view text, std::string_view label);

// Reads the identity file at `path`, or creates it when it does not exist (missing folders are
// created 0700). A file that is not an identity is refused and left alone. A created identity is
// written to a private temporary file beside it and published by a hard link, so an existing file
// is never replaced (if another process published first, its identity is read instead). Refused:
// a symbolic link, anything but a regular file, a file of another user or with group or other
// permissions, a file over 64 KiB, and a key that does not belong to its certificate.
Identity load_or_create_identity(const std::filesystem::path& path);

// Installs the process-wide TLS crypto provider once; later calls do nothing. Any thread.
void ensure_crypto_provider();

// Accepts a server whose end-entity certificate hashes to `expected`; otherwise the handshake fails
// with "certificate fingerprint mismatch".
class FingerprintVerifier final : public quic::ServerCertVerifier {
 public:
  explicit FingerprintVerifier(const Fingerprint& expected) : expected_(expected) {}
  void verify_server_cert(std::span<const std::uint8_t> end_entity,
                          std::span<const std::vector<std::uint8_t>> intermediates,
                          std::string_view server_name) const override;
  std::string debug() const override;
  const Fingerprint& expected() const noexcept { return expected_; }

 private:
  Fingerprint expected_;
};

// The slot in which LearnVerifier records the last fingerprint it saw.
struct SeenSlot {
  std::mutex mutex;
  std::optional<Fingerprint> value;
};

// Accepts any server and records the fingerprint of its certificate in a shared slot.
class LearnVerifier final : public quic::ServerCertVerifier {
 public:
  explicit LearnVerifier(std::shared_ptr<SeenSlot> seen) : seen_(std::move(seen)) {}
  void verify_server_cert(std::span<const std::uint8_t> end_entity,
                          std::span<const std::vector<std::uint8_t>> intermediates,
                          std::string_view server_name) const override;
  std::string debug() const override;

 private:
  std::shared_ptr<SeenSlot> seen_;
};

// Transport settings of control connections: idle time-out 30 s, keep-alive every 5 s.
quic::TransportConfig control_transport_config();
// Transport settings of media connections: idle time-out 5 s, keep-alive every 1 s, datagram
// buffers of 8 MiB for receiving and 256 KiB for sending, and the congestion controller that
// throttles least (the QUIC library has no controller that never limits sending).
quic::TransportConfig transport_config();

// QUIC client settings pinned to `fingerprint`: no client certificate, ALPN "quenzel/0".
std::shared_ptr<const quic::ClientConfig> client_config(const Fingerprint& fingerprint,
                                                        const quic::TransportConfig& transport);

// Creates a client endpoint on `bind`, makes client_config its default and connects to `server`
// under the name "quenzel", waiting for the handshake.
boost::asio::awaitable<quic::Connection> connect_with(boost::asio::ip::udp::endpoint bind,
                                                      boost::asio::ip::udp::endpoint server,
                                                      Fingerprint fingerprint,
                                                      quic::TransportConfig transport);
// connect_with with control_transport_config.
boost::asio::awaitable<quic::Connection> control_connect(boost::asio::ip::udp::endpoint bind,
                                                         boost::asio::ip::udp::endpoint server,
                                                         Fingerprint fingerprint);

// Connects once to `remote` to learn the fingerprint of the certificate it presents. Errors:
// "5초 안에 응답이 없습니다" when no handshake completes within 5 seconds on `clock`, the
// connection error when the handshake fails, "no certificate was presented".
boost::asio::awaitable<Fingerprint> probe_fingerprint(boost::asio::ip::udp::endpoint bind,
                                                      boost::asio::ip::udp::endpoint remote,
                                                      qz_base::Clock& clock = qz_base::default_clock());

}  // namespace qz_net
