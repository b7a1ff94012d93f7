// The password proof: OPAQUE with 3DH over ristretto255 and SHA-512 (HKDF-SHA512 and
// HMAC-SHA512 inside the key exchange), registration and login on both sides.
//
// The key-stretching step is a parameter: Argon2id for the support windows, the identity
// function for the published test vectors. Every random input of a step can be handed in, so
// that the vectors run byte for byte; outside tests they are drawn from the system source.
// Keys, seeds, OPRF outputs and session keys live in wiping buffers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "stream/support/oprf.hpp"

namespace qz_stream::support_auth::opaque {

inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kHashSize = 64;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kEnvelopeSize = kNonceSize + kHashSize;                 // 96
inline constexpr std::size_t kRecordSize = kKeySize + kHashSize + kEnvelopeSize;      // 192
inline constexpr std::size_t kRegistrationRequestSize = oprf::kElementSize;          // 32
inline constexpr std::size_t kRegistrationResponseSize = oprf::kElementSize + kKeySize;  // 64
inline constexpr std::size_t kCredentialResponseSize = oprf::kElementSize + kNonceSize + kKeySize + kEnvelopeSize;
inline constexpr std::size_t kKe1Size = oprf::kElementSize + kNonceSize + kKeySize;  // 96
inline constexpr std::size_t kKe2Size = kCredentialResponseSize + kNonceSize + kKeySize + kHashSize;  // 320
inline constexpr std::size_t kKe3Size = kHashSize;                                   // 64
inline constexpr std::size_t kSessionKeySize = 64;

using Bytes = std::span<const std::uint8_t>;
using Hash = qz_base::SecretArray<kHashSize>;
using SessionKey = qz_base::SecretArray<kSessionKeySize>;

// The key-stretching step, applied to the 64-byte OPRF output.
using Stretch = std::function<Hash(const oprf::Output&)>;
// The identity function (the published vectors use it).
Hash stretch_identity(const oprf::Output& input);
// Argon2id, version 0x13, 19456 KiB, 2 passes, 1 lane, 16 zero bytes of salt, 64 bytes out.
Hash stretch_argon2id(const oprf::Output& input);

// The server's long-lived secrets: its key pair, the OPRF seed, and the fake record's parts that
// answer for an unknown credential.
struct ServerSetup {
  oprf::Scalar private_key;
  oprf::Element public_key{};
  qz_base::SecretArray<kHashSize> oprf_seed;
  oprf::Element fake_client_public_key{};
  qz_base::SecretArray<kHashSize> fake_masking_key;

  static ServerSetup generate();
};

// Client and server identities; absent ones stand for the public keys, as the protocol says.
struct Identities {
  std::optional<Bytes> client;
  std::optional<Bytes> server;
};

// ---- registration -------------------------------------------------------------------------------

struct ClientRegistration {
  oprf::Scalar blind;
  std::array<std::uint8_t, kRegistrationRequestSize> request{};
};
ClientRegistration client_registration_start(Bytes password, const oprf::Scalar* blind = nullptr);

std::array<std::uint8_t, kRegistrationResponseSize> server_registration_response(const ServerSetup& setup,
                                                                               Bytes request,
                                                                               Bytes credential_identifier);

struct Registration {
  // client_public_key, masking_key, envelope: the server's password file.
  qz_base::SecretBytes record;
  Hash export_key;
};
Registration client_registration_finish(Bytes password, const ClientRegistration& state, Bytes response,
                                        const Identities& identities, const Stretch& stretch,
                                        const std::array<std::uint8_t, kNonceSize>* envelope_nonce = nullptr);

// ---- login ---------------------------------------------------------------------------------------

struct ClientLoginRandom {
  oprf::Scalar blind;
  std::array<std::uint8_t, kNonceSize> nonce{};
  qz_base::SecretArray<kSeedSize> keyshare_seed;
};

struct ClientLogin {
  oprf::Scalar blind;
  oprf::Scalar keyshare_private;
  std::array<std::uint8_t, kKe1Size> ke1{};
};
ClientLogin client_login_start(Bytes password, const ClientLoginRandom* random = nullptr);

struct ServerLoginRandom {
  std::array<std::uint8_t, kNonceSize> masking_nonce{};
  std::array<std::uint8_t, kNonceSize> nonce{};
  qz_base::SecretArray<kSeedSize> keyshare_seed;
};

// The server's state between KE2 and KE3.
struct ServerLogin {
  Hash expected_client_mac;
  SessionKey session_key;
};

// KE2 for a KE1; without a record the fake record answers, so that an unknown credential looks
// like a known one.
std::pair<ServerLogin, std::vector<std::uint8_t>> server_login_start(const ServerSetup& setup, const Bytes* record,
                                                                    Bytes ke1, Bytes credential_identifier,
                                                                    const Identities& identities, Bytes context,
                                                                    const ServerLoginRandom* random = nullptr);

struct ClientFinish {
  std::array<std::uint8_t, kKe3Size> ke3{};
  SessionKey session_key;
  Hash export_key;
};
// Fails with "support password proof failed" for a wrong password or a tampered KE2.
ClientFinish client_login_finish(Bytes password, const ClientLogin& state, Bytes ke2, const Identities& identities,
                                 Bytes context, const Stretch& stretch);

// The session key once KE3 checks out; "support password proof failed" otherwise. Only the
// first 64 bytes are the message: a shorter KE3 fails on its size.
SessionKey server_login_finish(const ServerLogin& state, Bytes ke3);

// HKDF-SHA512 and HMAC-SHA512 (OpenSSL), for the tests of the key schedule.
Hash hkdf_extract(Bytes salt, Bytes ikm);
qz_base::SecretBytes hkdf_expand(Bytes prk, Bytes info, std::size_t length);

}  // namespace qz_stream::support_auth::opaque
