// fuzz-library: qz_host
// The support records arrive inside broker messages and on the media connection: any JSON must
// read as a record or fail with an error; a context that reads and passes the canonical-bytes
// rules must read back from its canonical bytes as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "stream/support/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sa = qz_stream::support_auth;
  const std::span<const std::uint8_t> bytes(data, size);
  const qz_base::json::Limits limits{.max_bytes = 32768};
  try {
    const auto challenge = qz_base::json::decode<sa::HostChallenge>(bytes, limits);
    const auto canonical = challenge.context.bytes();
    if (!(qz_base::json::decode<sa::AuthContext>(std::span<const std::uint8_t>(canonical)) == challenge.context)) {
      std::fprintf(stderr, "canonical bytes do not read back\n");
      std::abort();
    }
  } catch (const qz_base::Error&) {
  }
  try {
    (void)qz_base::json::decode<sa::AdmissionProof>(bytes, limits);
  } catch (const qz_base::Error&) {
  }
  try {
    (void)qz_base::json::decode<sa::DescriptorEnvelope>(bytes, limits);
  } catch (const qz_base::Error&) {
  }
  return 0;
}
