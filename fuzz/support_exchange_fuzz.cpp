// fuzz-library: qz_host
// Mailbox texts come from the support broker, written by whoever reached it: any bytes must
// decode to an exchange message or fail with an error, and a message that decodes must encode
// back to a text that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "stream/support/exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rt = qz_stream::support_runtime;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const rt::Exchange message = rt::decode_message(text);
    if (!(rt::decode_message(rt::message(message)) == message)) {
      std::fprintf(stderr, "an exchange message changed on its way round\n");
      std::abort();
    }
  } catch (const qz_base::Error&) {
  }
  return 0;
}
