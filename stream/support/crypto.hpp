// The primitives that the support records are built from, on OpenSSL (HKDF, HMAC) and
// libsodium (ChaCha20-Poly1305, Ed25519, the random source). Derived keys live in wiping
// buffers; tags are compared in constant time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace qz_stream::support_auth::crypto {

using Bytes = std::span<const std::uint8_t>;

inline Bytes text_bytes(std::string_view text) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// HKDF with the named digest ("SHA256", "SHA512"); an empty salt is a block of zeros.
qz_base::SecretBytes hkdf_extract(std::string_view digest, Bytes salt, Bytes ikm);
qz_base::SecretBytes hkdf_expand(std::string_view digest, Bytes prk, Bytes info, std::size_t length);

std::array<std::uint8_t, 32> hmac_sha256(Bytes key, Bytes data);

bool equal_in_constant_time(Bytes a, Bytes b);

// Fills `out` from the system random source; fails with `failure` when the source fails.
void system_random(std::span<std::uint8_t> out, std::string_view failure);

// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag appended.
using CipherKey = qz_base::SecretArray<32>;
using Nonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kTagSize = 16;
std::vector<std::uint8_t> seal(const CipherKey& key, const Nonce& nonce, Bytes associated, Bytes plaintext);
// Nothing when the ciphertext does not authenticate.
std::optional<qz_base::SecretBytes> open(const CipherKey& key, const Nonce& nonce, Bytes associated, Bytes ciphertext);

// Base64 with the URL-safe alphabet and no padding, as every support broker message uses it.
// The reader refuses padding, other characters and stray bits: "invalid support base64".
std::string base64_url(Bytes bytes);
std::vector<std::uint8_t> base64_url_decode(std::string_view text);

// Ed25519.
struct SigningKey {
  qz_base::SecretArray<64> secret;  // libsodium's form: the seed, then the public key
  std::array<std::uint8_t, 32> public_key{};

  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
  std::array<std::uint8_t, 64> sign(Bytes message) const;
};
bool verify_signature(std::span<const std::uint8_t, 32> public_key, Bytes message, Bytes signature);

}  // namespace qz_stream::support_auth::crypto
