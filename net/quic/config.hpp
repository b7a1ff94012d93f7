// Settings of the QUIC layer: transport settings, and the TLS side of clients and servers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz_net::quic {

// The one application protocol every connection of the system speaks.
inline constexpr std::string_view kAlpn = "quenzel/0";
// The server name every client connects under.
inline constexpr std::string_view kServerName = "quenzel";

// The congestion controllers the QUIC library offers. It has no pluggable controller, so the
// "never limit sending" controller media connections want is approximated by the one that
// throttles least under loss (see transport_config).
enum class Congestion { Reno, Cubic, Bbr, Bbr2 };

struct TransportConfig {
  // A connection that hears nothing from its peer for this long is closed.
  std::chrono::milliseconds max_idle_timeout{30'000};
  // A PING is sent after this much quiet; none when unset.
  std::optional<std::chrono::milliseconds> keep_alive_interval;
  // Bytes of received datagrams kept until read; the oldest are dropped beyond it. 0 refuses
  // datagrams (the peer is told the connection takes none).
  std::size_t datagram_receive_buffer = 1 << 20;
  // Bytes of datagrams queued for sending.
  std::size_t datagram_send_buffer = 1 << 20;
  Congestion congestion = Congestion::Cubic;
  // Let the library spread packets over time at the controller's rate.
  bool pacing = true;
  // The first RTT guess. The library's 333 ms holds back the first data after the handshake
  // under pacing; 100 ms keeps the handshake's retransmission timer sane on real paths.
  std::chrono::milliseconds initial_rtt{100};
  // Flow-control windows.
  std::uint64_t stream_receive_window = 4 << 20;
  std::uint64_t connection_receive_window = 16 << 20;
  // Bytes a send stream buffers before write_all waits for acknowledgements.
  std::size_t stream_send_buffer = 4 << 20;
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  // Give up establishing a connection after this long.
  std::chrono::milliseconds handshake_timeout{10'000};
};

// Decides whether a server's certificate is accepted. Only the certificate check is ours: the
// handshake signature is always verified by the TLS library against the certificate's key, with
// its default signature algorithms, whatever this says.
class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  // Throws to refuse; the error's message becomes the handshake error.
  virtual void verify_server_cert(std::span<const std::uint8_t> end_entity,
                                  std::span<const std::vector<std::uint8_t>> intermediates,
                                  std::string_view server_name) const = 0;
  // The type name and its field, for diagnostics.
  virtual std::string debug() const = 0;
};

struct ClientConfig {
  std::shared_ptr<const ServerCertVerifier> verifier;
  std::vector<std::string> alpn{std::string(kAlpn)};
  TransportConfig transport;
};

// A server presenting one certificate with its private key (DER). The certificate and key are
// loaded into the TLS library once, when the config is made.
class ServerConfig {
 public:
  // Fails when the key cannot be read or does not belong to the certificate.
  static std::shared_ptr<const ServerConfig> make(std::span<const std::uint8_t> cert_der,
                                                  std::span<const std::uint8_t> key_der,
                                                  TransportConfig transport,
                                                  std::vector<std::string> alpn = {std::string(kAlpn)});
  // Like make, without the key-matches-certificate check: only for tests that show a server which
  // cannot sign for its certificate is refused.
  static std::shared_ptr<const ServerConfig> make_unchecked_for_tests(
      std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> key_der,
      TransportConfig transport);

  ~ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  const TransportConfig& transport() const noexcept { return transport_; }
  const std::vector<std::string>& alpn() const noexcept { return alpn_; }
  // The TLS library's credentials (gnutls_certificate_credentials_t).
  void* credentials() const noexcept { return credentials_; }

 private:
  ServerConfig() = default;
  static std::shared_ptr<const ServerConfig> build(std::span<const std::uint8_t> cert_der,
                                                   std::span<const std::uint8_t> key_der,
                                                   TransportConfig transport,
                                                   std::vector<std::string> alpn, bool check_key);
  TransportConfig transport_;
  std::vector<std::string> alpn_;
  void* credentials_ = nullptr;
};

}  // namespace qz_net::quic
