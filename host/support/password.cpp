#include "host/support/password.hpp"

#include <string_view>

#include "base/secret.hpp"
#include "stream/support/crypto.hpp"

namespace qz_stream::support_auth {

namespace {
constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
static_assert(kAlphabet.size() == 57);
// The largest multiple of 57 that fits a byte: 4 * 57 = 228.
constexpr unsigned kLimit = 228;
}  // namespace

std::string generate_password() {
  std::string out;
  out.reserve(10);
  while (out.size() < 10) {
    std::uint8_t byte = 0;
    crypto::system_random(std::span<std::uint8_t>(&byte, 1), "secure random unavailable");
    if (byte >= kLimit) continue;
    out.push_back(kAlphabet[byte % kAlphabet.size()]);
    qz_base::wipe_bytes(&byte, 1);
  }
  return out;
}

}  // namespace qz_stream::support_auth
