/*
 * Wraps OpenSSL and libsodium calls for key derivation, tags, encryption, base64 and Ed25519
 * behind byte spans. Both HKDF steps share run_hkdf, which picks its inputs by mode. The libsodium
 * wrappers call oprf::ensure_initialised first, except SigningKey::sign. Data that does not
 * authenticate is an ordinary result, nothing or false, while a failed derivation, encryption or
 * base64 decoding ends in qz_base::fail.
 */
#include "stream/support/crypto.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include "base/error.hpp"
#include "stream/support/oprf.hpp"

namespace qz_stream::support_auth::crypto {

namespace {

// Extract passes the salt and expand passes the info; the other span is ignored. The parameters
// only point at mode, digest_name and the caller's bytes, so all of these must live until
// EVP_KDF_derive returns.
qz_base::SecretBytes run_hkdf(int mode, std::string_view digest, Bytes key, Bytes salt, Bytes info,
                              std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go now.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) qz_base::fail("support key derivation failed");
  std::string digest_name(digest);
  static const std::uint8_t kNoBytes = 0;
  // An empty span may carry a null pointer, so it gets the address of a real byte with size 0, and
  // that byte is not read.
  auto octets = [](Bytes b) { return const_cast<std::uint8_t*>(b.empty() ? &kNoBytes : b.data()); };
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name.data(), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(key), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
  } else {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  qz_base::SecretBytes out(length);
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before rc is checked, so a failed derivation releases it too.
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) qz_base::fail("support key derivation failed");
  return out;
}

}  // namespace

qz_base::SecretBytes hkdf_extract(std::string_view digest, Bytes salt, Bytes ikm) {
  // Any name but SHA512 is taken to have a 32-byte output.
  const std::size_t length = digest == "SHA512" ? 64 : 32;
  // OpenSSL wants a salt; the empty one is HashLen zeros by definition.
  static const std::array<std::uint8_t, 64> zeros{};
  if (salt.empty()) salt = Bytes(zeros).first(length);
  return run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, digest, ikm, salt, {}, length);
}

qz_base::SecretBytes hkdf_expand(std::string_view digest, Bytes prk, Bytes info, std::size_t length) {
  return run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, digest, prk, {}, info, length);
}

std::array<std::uint8_t, 32> hmac_sha256(Bytes key, Bytes data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  static const std::uint8_t kNoBytes = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kNoBytes : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kNoBytes : data.data(), data.size(), out.data(), &length) == nullptr ||
      length != out.size()) {
    qz_base::fail("support key derivation failed");
  }
  return out;
}

// Only the contents are compared in constant time: a difference in length returns at once. Two
// empty spans are equal.
bool equal_in_constant_time(Bytes a, Bytes b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// getrandom may deliver fewer bytes than asked, so the loop continues from done: 300 bytes may
// arrive as 256 and then 44. A signal only causes a retry.
void system_random(std::span<std::uint8_t> out, std::string_view failure) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      qz_base::fail("{}", failure);
    }
    done += static_cast<std::size_t>(n);
  }
}

// A nonce must not repeat under the same key. The output is 16 bytes longer than the plaintext:
// 100 bytes become 116.
std::vector<std::uint8_t> seal(const CipherKey& key, const Nonce& nonce, Bytes associated, Bytes plaintext) {
  oprf::ensure_initialised();
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  unsigned long long length = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &length, plaintext.data(), plaintext.size(),
                                                associated.data(), associated.size(), nullptr, nonce.data(),
                                                key.data()) != 0) {
    qz_base::fail("support descriptor encryption failed");
  }
  out.resize(length);
  return out;
}

std::optional<qz_base::SecretBytes> open(const CipherKey& key, const Nonce& nonce, Bytes associated,
                                         Bytes ciphertext) {
  oprf::ensure_initialised();
  // Without this check the unsigned subtraction below would wrap. Exactly 16 bytes is a tag over
  // an empty plaintext.
  if (ciphertext.size() < kTagSize) return std::nullopt;
  qz_base::SecretBytes out(ciphertext.size() - kTagSize);
  unsigned long long length = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &length, nullptr, ciphertext.data(), ciphertext.size(),
                                                associated.data(), associated.size(), nonce.data(),
                                                key.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

std::string base64_url(Bytes bytes) {
  oprf::ensure_initialised();
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::vector<std::uint8_t> base64_url_decode(std::string_view text) {
  oprf::ensure_initialised();
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // Given an end pointer, libsodium stops at the first foreign character without reporting an
  // error, so end must be compared with the end of the text. The buffer is rounded up: 43
  // characters get 33 bytes and use 32.
  const char* end = nullptr;
  // Without characters to ignore, libsodium refuses "=", other alphabets and non-zero spare bits.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    qz_base::fail("invalid support base64");
  }
  out.resize(length);
  return out;
}

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  oprf::ensure_initialised();
  SigningKey key;
  if (crypto_sign_seed_keypair(key.public_key.data(), key.secret.data(), seed.data()) != 0) {
    qz_base::fail("invalid installation key");
  }
  return key;
}

// Needs a filled secret, as from_seed leaves it. The length pointer is null because an Ed25519
// signature has a fixed size.
std::array<std::uint8_t, 64> SigningKey::sign(Bytes message) const {
  std::array<std::uint8_t, 64> out{};
  crypto_sign_detached(out.data(), nullptr, message.data(), message.size(), secret.data());
  return out;
}

bool verify_signature(std::span<const std::uint8_t, 32> public_key, Bytes message, Bytes signature) {
  oprf::ensure_initialised();
  // The size is checked first because libsodium takes no signature length and reads 64 bytes
  // regardless.
  return signature.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace qz_stream::support_auth::crypto
