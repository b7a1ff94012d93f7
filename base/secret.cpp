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

}  // namespace qz_base
