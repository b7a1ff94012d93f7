// fuzz-library: qz_signal
// Directory answers come from the network: any bytes must read as one Response or fail with an
// error, the text and byte entry points must agree, and whatever reads must write back to JSON
// that reads as the same Response.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "signal/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<qz_signal::Response> from_bytes;
  try {
    from_bytes = qz_signal::read_response(bytes);
  } catch (const qz_base::Error&) {
  }
  std::optional<qz_signal::Response> from_text;
  try {
    from_text = qz_signal::read_response(text);
  } catch (const qz_base::Error&) {
  }
  if (from_bytes.has_value() != from_text.has_value() || (from_bytes && !(*from_bytes == *from_text))) {
    std::fprintf(stderr, "text and byte readers disagree\n");
    std::abort();
  }
  if (!from_bytes) return 0;

  (void)qz_signal::debug(*from_bytes);
  (void)qz_signal::is_directive(*from_bytes);
  if (auto* host = std::get_if<qz_signal::HostInfo>(&*from_bytes)) (void)host->direct_candidates();

  const std::string again = qz_signal::to_json(*from_bytes);
  qz_signal::Response reread;
  try {
    reread = qz_signal::read_response(again);
  } catch (const qz_base::Error& e) {
    std::fprintf(stderr, "written response does not read back: %s\n%s\n", e.what(), again.c_str());
    std::abort();
  }
  if (!(reread == *from_bytes)) {
    std::fprintf(stderr, "response changed in a round trip: %s\n", again.c_str());
    std::abort();
  }
  return 0;
}
