#include "stream/support/oprf.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

#include <sodium.h>

namespace qz_stream::support_auth::oprf {

namespace {

constexpr std::size_t kHashSize = crypto_hash_sha512_BYTES;  // 64
constexpr std::size_t kBlockSize = 128;                       // SHA-512's input block

void append(std::vector<std::uint8_t>& out, Bytes bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

Bytes text_bytes(std::string_view text) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::vector<std::uint8_t> tagged(std::string_view prefix) {
  std::vector<std::uint8_t> out;
  append(out, prefix);
  append(out, context_string());
  return out;
}

bool all_zero(Bytes bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void ensure_initialised() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] { result = sodium_init(); });
  if (result < 0) qz_base::fail("support cryptography unavailable");
}

std::vector<std::uint8_t> expand_message_xmd(Bytes message, Bytes dst, std::size_t length) {
  std::vector<std::uint8_t> long_tag;
  if (dst.size() > 255) {
    // A long tag is replaced by its hash, as the expansion's definition says.
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    const std::string_view prefix = "H2C-OVERSIZE-DST-";
    crypto_hash_sha512_update(&st, text_bytes(prefix).data(), prefix.size());
    crypto_hash_sha512_update(&st, dst.data(), dst.size());
    long_tag.resize(kHashSize);
    crypto_hash_sha512_final(&st, long_tag.data());
    dst = long_tag;
  }
  const std::size_t blocks = (length + kHashSize - 1) / kHashSize;
  if (blocks > 255 || length > 65535 || length == 0) qz_base::fail("invalid support hash expansion length");
  std::vector<std::uint8_t> dst_prime(dst.begin(), dst.end());
  dst_prime.push_back(static_cast<std::uint8_t>(dst.size()));

  std::vector<std::uint8_t> first_input(kBlockSize, 0);
  append(first_input, message);
  first_input.push_back(static_cast<std::uint8_t>(length >> 8));
  first_input.push_back(static_cast<std::uint8_t>(length));
  first_input.push_back(0);
  append(first_input, dst_prime);
  std::array<std::uint8_t, kHashSize> b0{};
  crypto_hash_sha512(b0.data(), first_input.data(), first_input.size());

  std::vector<std::uint8_t> out;
  out.reserve(blocks * kHashSize);
  std::array<std::uint8_t, kHashSize> previous{};
  for (std::size_t i = 1; i <= blocks; ++i) {
    std::vector<std::uint8_t> input(kHashSize);
    for (std::size_t k = 0; k < kHashSize; ++k) input[k] = i == 1 ? b0[k] : static_cast<std::uint8_t>(b0[k] ^ previous[k]);
    input.push_back(static_cast<std::uint8_t>(i));
    append(input, dst_prime);
    crypto_hash_sha512(previous.data(), input.data(), input.size());
    out.insert(out.end(), previous.begin(), previous.end());
  }
  out.resize(length);
  qz_base::wipe_bytes(first_input.data(), first_input.size());
  return out;
}

std::vector<std::uint8_t> context_string() {
  std::vector<std::uint8_t> out;
  append(out, std::string_view("OPRFV1-"));
  out.push_back(0);  // the base mode
  append(out, std::string_view("-ristretto255-SHA512"));
  return out;
}

Element hash_to_group(Bytes input) {
  ensure_initialised();
  std::vector<std::uint8_t> uniform = expand_message_xmd(input, tagged("HashToGroup-"), 64);
  Element out{};
  crypto_core_ristretto255_from_hash(out.data(), uniform.data());
  qz_base::wipe_bytes(uniform.data(), uniform.size());
  return out;
}

Scalar hash_to_scalar(Bytes input, Bytes dst) {
  ensure_initialised();
  std::vector<std::uint8_t> uniform = expand_message_xmd(input, dst, 64);
  Scalar out;
  crypto_core_ristretto255_scalar_reduce(out.data(), uniform.data());
  qz_base::wipe_bytes(uniform.data(), uniform.size());
  return out;
}

KeyPair derive_key_pair(Bytes seed, Bytes info) {
  if (info.size() > 65535) qz_base::fail("invalid support key info");
  std::vector<std::uint8_t> input(seed.begin(), seed.end());
  input.push_back(static_cast<std::uint8_t>(info.size() >> 8));
  input.push_back(static_cast<std::uint8_t>(info.size()));
  append(input, info);
  input.push_back(0);
  const std::vector<std::uint8_t> dst = tagged("DeriveKeyPair");
  KeyPair pair;
  for (unsigned counter = 0;; ++counter) {
    if (counter > 255) {
      qz_base::wipe_bytes(input.data(), input.size());
      qz_base::fail("support key derivation failed");
    }
    input.back() = static_cast<std::uint8_t>(counter);
    pair.private_key = hash_to_scalar(input, dst);
    if (!all_zero(pair.private_key.span())) break;
  }
  qz_base::wipe_bytes(input.data(), input.size());
  pair.public_key = multiply_base(pair.private_key);
  return pair;
}

Element read_element(Bytes bytes) {
  ensure_initialised();
  if (bytes.size() != kElementSize) qz_base::fail("invalid support group element");
  // libsodium accepts the identity (the encoding of all zeros): refuse it here.
  if (all_zero(bytes) || crypto_core_ristretto255_is_valid_point(bytes.data()) != 1) {
    qz_base::fail("invalid support group element");
  }
  Element out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Scalar read_scalar(Bytes bytes) {
  ensure_initialised();
  if (bytes.size() != kScalarSize) qz_base::fail("invalid support scalar");
  // Canonical when reducing the 64-byte little-endian form gives the same bytes back.
  std::array<std::uint8_t, 64> wide{};
  std::copy(bytes.begin(), bytes.end(), wide.begin());
  Scalar out;
  crypto_core_ristretto255_scalar_reduce(out.data(), wide.data());
  qz_base::wipe_bytes(wide.data(), wide.size());
  if (sodium_memcmp(out.data(), bytes.data(), kScalarSize) != 0 || all_zero(out.span())) {
    qz_base::fail("invalid support scalar");
  }
  return out;
}

Scalar random_scalar() {
  ensure_initialised();
  Scalar out;
  do {
    crypto_core_ristretto255_scalar_random(out.data());
  } while (all_zero(out.span()));
  return out;
}

Element multiply(const Scalar& scalar, const Element& element) {
  ensure_initialised();
  Element out{};
  // libsodium fails when the product is the identity, which no honest input gives.
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), element.data()) != 0) {
    qz_base::fail("invalid support group element");
  }
  return out;
}

Element multiply_base(const Scalar& scalar) {
  ensure_initialised();
  Element out{};
  if (crypto_scalarmult_ristretto255_base(out.data(), scalar.data()) != 0) qz_base::fail("invalid support scalar");
  return out;
}

Element blind(Bytes input, const Scalar& blind_scalar) {
  const Element point = hash_to_group(input);
  if (all_zero(point)) qz_base::fail("invalid support OPRF input");
  return multiply(blind_scalar, point);
}

Element blind_evaluate(const Scalar& key, const Element& blinded) { return multiply(key, blinded); }

Output finalize(Bytes input, const Scalar& blind_scalar, const Element& evaluated) {
  if (input.size() > 65535) qz_base::fail("invalid support OPRF input");
  Scalar inverse;
  if (crypto_core_ristretto255_scalar_invert(inverse.data(), blind_scalar.data()) != 0) {
    qz_base::fail("invalid support scalar");
  }
  const Element unblinded = multiply(inverse, evaluated);
  std::vector<std::uint8_t> hash_input;
  hash_input.push_back(static_cast<std::uint8_t>(input.size() >> 8));
  hash_input.push_back(static_cast<std::uint8_t>(input.size()));
  append(hash_input, input);
  hash_input.push_back(0);
  hash_input.push_back(static_cast<std::uint8_t>(kElementSize));
  append(hash_input, unblinded);
  append(hash_input, std::string_view("Finalize"));
  Output out;
  crypto_hash_sha512(out.data(), hash_input.data(), hash_input.size());
  qz_base::wipe_bytes(hash_input.data(), hash_input.size());
  return out;
}

}  // namespace qz_stream::support_auth::oprf
