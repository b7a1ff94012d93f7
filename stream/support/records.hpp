// What a support host and a support viewer must agree on byte for byte: the records of the
// password proof, their canonical bytes, the keys derived from a proof's session key, the binding
// to the QUIC connection, the admission transcript, and the boot-clock deadline of every time
// limit of a support window.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/lease_clock.hpp"
#include "base/secret.hpp"
#include "stream/support/crypto.hpp"

namespace qz_net::quic {
class Connection;
}

namespace qz_stream::support_auth {

using Key32 = std::array<std::uint8_t, 32>;
using ByteString = std::vector<std::uint8_t>;

inline constexpr std::size_t kKe1Size = 96;
inline constexpr std::size_t kKe2Size = 320;
inline constexpr std::size_t kKe3Size = 64;

struct WindowBinding {
  std::string environment;
  std::string public_id;
  std::string installation_id;
  Key32 installation_public_key{};
  std::uint64_t key_generation = 0;
  std::string window_id;
  std::uint64_t auth_generation = 0;
  friend bool operator==(const WindowBinding&, const WindowBinding&) = default;
};
constexpr auto qz_json_describe(const WindowBinding*) {
  using namespace qz_base::json;
  return record<WindowBinding>(
      "WindowBinding", deny_unknown, field("environment", &WindowBinding::environment),
      field("public_id", &WindowBinding::public_id), field("installation_id", &WindowBinding::installation_id),
      field("installation_public_key", &WindowBinding::installation_public_key),
      field("key_generation", &WindowBinding::key_generation), field("window_id", &WindowBinding::window_id),
      field("auth_generation", &WindowBinding::auth_generation));
}

struct ViewerAttempt {
  std::string attempt_id;
  Key32 viewer_public_key{};
  std::uint8_t permission_bits = 0;
  friend bool operator==(const ViewerAttempt&, const ViewerAttempt&) = default;
};
constexpr auto qz_json_describe(const ViewerAttempt*) {
  using namespace qz_base::json;
  return record<ViewerAttempt>("ViewerAttempt", deny_unknown, field("attempt_id", &ViewerAttempt::attempt_id),
                               field("viewer_public_key", &ViewerAttempt::viewer_public_key),
                               field("permission_bits", &ViewerAttempt::permission_bits));
}

struct AuthContext {
  std::uint8_t version = 1;
  WindowBinding window;
  ViewerAttempt viewer;
  friend bool operator==(const AuthContext&, const AuthContext&) = default;

  // The canonical bytes: checked (version 1, permissions 1, identities of 1 to 128 ASCII bytes),
  // then compact JSON in field order.
  ByteString bytes() const;
};
constexpr auto qz_json_describe(const AuthContext*) {
  using namespace qz_base::json;
  return record<AuthContext>("AuthContext", deny_unknown, field("version", &AuthContext::version),
                             field("window", &AuthContext::window), field("viewer", &AuthContext::viewer));
}

// The identity rule of the canonical bytes: 1 to 128 bytes, each below 0x80.
bool valid_identity(std::string_view text);

struct HostChallenge {
  AuthContext context;
  ByteString ke2;
  friend bool operator==(const HostChallenge&, const HostChallenge&) = default;
};
constexpr auto qz_json_describe(const HostChallenge*) {
  using namespace qz_base::json;
  return record<HostChallenge>("HostChallenge", deny_unknown, field("context", &HostChallenge::context),
                               field("ke2", &HostChallenge::ke2));
}

struct SealedDescriptor {
  crypto::Nonce nonce{};
  ByteString ciphertext;
  friend bool operator==(const SealedDescriptor&, const SealedDescriptor&) = default;
};
constexpr auto qz_json_describe(const SealedDescriptor*) {
  using namespace qz_base::json;
  return record<SealedDescriptor>("SealedDescriptor", deny_unknown, field("nonce", &SealedDescriptor::nonce),
                                  field("ciphertext", &SealedDescriptor::ciphertext));
}

struct DescriptorEnvelope {
  Key32 host_fingerprint{};
  ByteString descriptor;
  friend bool operator==(const DescriptorEnvelope&, const DescriptorEnvelope&) = default;
};
constexpr auto qz_json_describe(const DescriptorEnvelope*) {
  using namespace qz_base::json;
  return record<DescriptorEnvelope>("DescriptorEnvelope", deny_unknown,
                                    field("host_fingerprint", &DescriptorEnvelope::host_fingerprint),
                                    field("descriptor", &DescriptorEnvelope::descriptor));
}

struct AdmissionProof {
  std::string attempt_id;
  ByteString mac;
  ByteString signature;
  friend bool operator==(const AdmissionProof&, const AdmissionProof&) = default;
};
constexpr auto qz_json_describe(const AdmissionProof*) {
  using namespace qz_base::json;
  return record<AdmissionProof>("AdmissionProof", deny_unknown, field("attempt_id", &AdmissionProof::attempt_id),
                                field("mac", &AdmissionProof::mac), field("signature", &AdmissionProof::signature));
}

// The 64-byte session key of one successful password proof, and the keys derived from it.
class Secret {
 public:
  Secret() = default;
  explicit Secret(qz_base::SecretArray<64> bytes) : bytes_(std::move(bytes)) {}

  crypto::CipherKey cipher_for(std::string_view purpose) const;
  std::array<std::uint8_t, 32> mac(std::string_view purpose, crypto::Bytes data) const;
  // "support channel authentication failed" unless `tag` is the MAC (compared in constant time).
  void verify(std::string_view purpose, crypto::Bytes data, crypto::Bytes tag) const;

  void wipe() noexcept { bytes_.wipe(); }
  const qz_base::SecretArray<64>& bytes() const noexcept { return bytes_; }

 private:
  qz_base::SecretArray<64> bytes_;
};

// 32 bytes of the connection's TLS exporter under the support exporter label, empty context;
// "support QUIC exporter unavailable" when it fails.
boost::asio::awaitable<Key32> exporter(const qz_net::quic::Connection& connection);

// The transcript label and a zero byte, the canonical bytes' length (u32 big-endian), the
// canonical bytes, the host fingerprint and the exporter value.
ByteString admission_transcript(const AuthContext& context, const Key32& host_fingerprint, const Key32& exporter_value);

// A limit measured on the boot clock of an injectable clock.
class Deadline {
 public:
  // A deadline starting now; the clock's error when it cannot be read.
  static Deadline start(qz_base::Duration limit, const qz_base::Clock& clock = qz_base::default_clock());
  Deadline(lease_clock::ClockSample start, qz_base::Duration limit) : start_(start), limit_(limit) {}

  // Strictly inside the limit; a clock that fails or reads before the start is not live.
  bool live(const qz_base::Clock& clock = qz_base::default_clock()) const noexcept;
  const lease_clock::ClockSample& started() const noexcept { return start_; }
  qz_base::Duration limit() const noexcept { return limit_; }

 private:
  lease_clock::ClockSample start_;
  qz_base::Duration limit_{};
};

}  // namespace qz_stream::support_auth
