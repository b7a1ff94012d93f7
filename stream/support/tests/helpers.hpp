// What the support tests share: the message of the error a call throws, text as bytes, and one
// window's binding, password and host fingerprint.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "stream/support/records.hpp"

namespace qz_test {

// The call's error text, or "" when it returns.
inline std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline constexpr std::string_view kSupportPassword = "Ab3dE5gH7k";

inline qz_stream::support_auth::WindowBinding support_binding() {
  qz_stream::support_auth::WindowBinding b{"https://broker.test", "123456789012", "inst-1", {}, 1,
                                           "6f9619ff-8b86-4011-b42d-00c04fc964ff", 1};
  b.installation_public_key.fill(0x33);
  return b;
}

inline qz_stream::support_auth::Key32 support_fingerprint() {
  qz_stream::support_auth::Key32 f{};
  f.fill(0x5A);
  return f;
}

}  // namespace qz_test
