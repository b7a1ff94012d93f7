// fuzz-library: qz_host
// The launch record comes from the launcher's pipe: any line must read and pass the checks or
// fail with an error, and a host's record that passes them carries no viewer token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "stream/support/launch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rt = qz_stream::support_runtime;
  if (size > rt::kMaxLaunchLine) return 0;
  try {
    auto config = rt::validate_config(
        qz_base::json::decode<rt::LaunchConfig>(std::span<const std::uint8_t>(data, size), {.max_bytes = rt::kMaxLaunchLine}));
    if (!config.public_id && config.viewer_token) std::abort();
    if (config.password.empty() || config.password.size() > 128) std::abort();
  } catch (const qz_base::Error&) {
  }
  return 0;
}
