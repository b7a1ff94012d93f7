#include "base/secret.hpp"

#include <string.h>

namespace qz_base {

void wipe(std::string& secret) noexcept {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
}

void wipe(std::optional<std::string>& secret) noexcept {
  if (secret) wipe(*secret);
}

}  // namespace qz_base
