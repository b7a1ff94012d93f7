// fuzz-library: qz_stream
// Session-tools frames from the network: any bytes either read as a request (the host's reader)
// or a reply (the viewer's reader) or fail cleanly; what reads is judged by its limits without
// failing in another way, and writes back to text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "stream/session_tools/records.hpp"

namespace st = qz_stream::session_tools;

namespace {

template <class T>
void round_trip(std::string_view text) {
  T value;
  try {
    value = T::from_json(text);
  } catch (const qz_base::Error&) {
    return;
  }
  try {
    value.validate();
  } catch (const qz_base::Error&) {
  }
  const std::string out = value.to_json();
  T again;
  try {
    again = T::from_json(out);
  } catch (const qz_base::Error&) {
    std::abort();  // what was read must read back
  }
  if (!(again == value) || again.to_json() != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<st::Request>(text);
  round_trip<st::Reply>(text);
  return 0;
}
