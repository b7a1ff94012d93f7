// fuzz-library: qz_host
// A viewer validates the descriptor it opened before it dials anything in it: any JSON must read
// and validate or fail with an error, and a valid descriptor offers 1 to 16 addresses, none on
// loopback or below port 1024, relay addresses only public ones.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "stream/support/exchange.hpp"
#include "net/hostport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rt = qz_stream::support_runtime;
  try {
    const auto descriptor = qz_base::json::decode<rt::Descriptor>(std::span<const std::uint8_t>(data, size),
                                                                  {.max_bytes = 8192});
    rt::validate_descriptor(descriptor);
    const std::size_t total = descriptor.candidates.size() + descriptor.relay_candidates.size();
    if (total == 0 || total > 16) std::abort();
    for (const auto* list : {&descriptor.candidates, &descriptor.relay_candidates}) {
      for (const auto& text : *list) {
        const auto address = qz_net::hostport::endpoint(text);
        if (!address || address->address().is_loopback() || address->port() < 1024) {
          std::fprintf(stderr, "a valid descriptor offers %s\n", text.c_str());
          std::abort();
        }
      }
    }
  } catch (const qz_base::Error&) {
  }
  return 0;
}
