// fuzz-library: qz_signal
// The account API's answers (relay credentials, device codes, issued credentials, the profile)
// come from the network: any bytes must read or fail with an error, and a relay answer that reads
// must give a relay list of "host:port" texts taken from "turn:" entries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "signal/login.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qz_base::json::Limits limits{.max_bytes = qz_signal::login::kMaxReplyBody};
  try {
    const auto body = qz_base::json::decode<qz_signal::login::TurnBody>(text, limits);
    const auto config = qz_signal::login::turn_config_from(body, "default.example:3478");
    if (config.server.empty() && body.urls.empty()) {
      std::fprintf(stderr, "no relay server\n");
      std::abort();
    }
    for (const auto& s : config.fallback_servers) {
      if (s.find('?') != std::string::npos) {
        std::fprintf(stderr, "a query survived\n");
        std::abort();
      }
    }
  } catch (const qz_base::Error&) {
  }
  try {
    const auto profile = qz_base::json::decode<qz_signal::login::AccountProfile>(text, limits);
    // A profile read again from its own encoding is the same profile.
    if (qz_base::json::decode<qz_signal::login::AccountProfile>(qz_base::json::encode(profile), limits) != profile) {
      std::fprintf(stderr, "a profile changed across encoding\n");
      std::abort();
    }
  } catch (const qz_base::Error&) {
  }
  try {
    (void)qz_base::json::decode<qz_signal::login::DeviceCode>(text, limits);
  } catch (const qz_base::Error&) {
  }
  try {
    const auto issued = qz_base::json::decode<qz_signal::login::IssuedDevice>(text, limits);
    try {
      qz_signal::login::validate_issued_kind(issued, qz_signal::login::CredentialKind::Host);
    } catch (const qz_base::Error&) {
    }
  } catch (const qz_base::Error&) {
  }
  return 0;
}
