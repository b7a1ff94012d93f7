// The oblivious pseudorandom function under the password proof: ristretto255 with SHA-512 in
// its base mode (no proof), with the hashing to the group and to scalars that it builds on.
//
// libsodium supplies the group (the map from 64 uniform bytes, scalar arithmetic, scalar
// multiplication); the expansion of a message to uniform bytes and the function's own framing
// are ours. Every element read from outside is checked, and the identity element is refused
// (libsodium's point check accepts it).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace qz_stream::support_auth::oprf {

inline constexpr std::size_t kElementSize = 32;
inline constexpr std::size_t kScalarSize = 32;
inline constexpr std::size_t kOutputSize = 64;

using Element = std::array<std::uint8_t, kElementSize>;
using Scalar = qz_base::SecretArray<kScalarSize>;
using Output = qz_base::SecretArray<kOutputSize>;
using Bytes = std::span<const std::uint8_t>;

// Makes sure the library under the group is initialised; every entry point calls it.
void ensure_initialised();

// expand_message_xmd with SHA-512: `length` uniform bytes from `message` under `dst`.
// Refuses lengths above 255 blocks or 65535 bytes; a tag over 255 bytes is hashed first.
std::vector<std::uint8_t> expand_message_xmd(Bytes message, Bytes dst, std::size_t length);

// The mode's context text: "OPRFV1-" 0x00 "-ristretto255-SHA512".
std::vector<std::uint8_t> context_string();

// Hashing to the group and to a scalar, with the mode's tags unless `dst` is given.
Element hash_to_group(Bytes input);
Scalar hash_to_scalar(Bytes input, Bytes dst);

// A key pair from a seed and an info text; fails after 256 zero scalars.
struct KeyPair {
  Scalar private_key;
  Element public_key{};
};
KeyPair derive_key_pair(Bytes seed, Bytes info);

// The element checks: a canonical encoding of a point that is not the identity.
Element read_element(Bytes bytes);
// A scalar that is canonical and not zero.
Scalar read_scalar(Bytes bytes);
Scalar random_scalar();

// The three steps of the base mode.
Element blind(Bytes input, const Scalar& blind);
Element blind_evaluate(const Scalar& key, const Element& blinded);
Output finalize(Bytes input, const Scalar& blind, const Element& evaluated);

// scalar * element, refusing an identity result.
Element multiply(const Scalar& scalar, const Element& element);
Element multiply_base(const Scalar& scalar);

}  // namespace qz_stream::support_auth::oprf
