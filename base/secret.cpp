/*
 * Clears secrets with explicit_bzero and compares byte strings by folding the differences into one
 * value.
 */
#include "base/secret.hpp"

#include <string.h>

namespace qz_base {

void wipe(std::string& secret) noexcept {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
}

void wipe(std::optional<std::string>& secret) noexcept {
  if (secret) wipe(*secret);
}

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (size != 0) ::explicit_bzero(data, size);
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // Volatile makes each OR a real read and write, so the loop cannot stop at a mismatch.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace qz_base
