// A scripted Team viewer for the host's managed admission: an Ed25519 key of one attempt (as
// the controller's grant request would register it), the signed statement over the grant and
// this connection's channel binding, the grant frame, the host's acknowledgement and the local
// approval hello.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "stream/managed/policy.hpp"
#include "stream/managed/records.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_test::team {

class ViewerKey {
 public:
  ViewerKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~ViewerKey() { EVP_PKEY_free(key_); }
  ViewerKey(const ViewerKey&) = delete;
  ViewerKey& operator=(const ViewerKey&) = delete;

  std::array<std::uint8_t, 32> public_key() const {
    std::array<std::uint8_t, 32> out{};
    std::size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_, out.data(), &n);
    return out;
  }
  // 128 lower-case hex digits.
  std::string sign(const std::string& message) const {
    std::array<std::uint8_t, 64> sig{};
    std::size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return qz_stream::managed_session::hex(sig);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// The statement a viewer signs: label, grant id, host id and binding, one a line.
inline std::string signed_statement(const std::string& grant_id, const std::string& host_id,
                                    const std::string& binding) {
  return fmt::format("{}\n{}\n{}\n{}", qz_stream::managed_session::kTeamSignatureLabel, grant_id, host_id, binding);
}

// The raw bytes of one frame on the authentication stream: tag, 4-byte length, body.
inline std::vector<std::uint8_t> raw_frame(std::uint8_t tag, std::uint32_t length, const std::string& body) {
  std::vector<std::uint8_t> out{tag, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace qz_test::team
