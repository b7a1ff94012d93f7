// fuzz-library: qz_signal
// A stream of directory frames as a QUIC peer may send it: each 4-byte length is checked before
// any body is taken (never more than 65536 bytes), and each body reads as a Response or fails.
// The second half frames a lookup built from the input and checks the frame it makes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "signal/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= qz_signal::kFrameHeader) {
    std::size_t n = 0;
    try {
      n = qz_signal::frame_body_length(rest.first<qz_signal::kFrameHeader>());
    } catch (const qz_base::Error&) {
      break;
    }
    if (n > qz_signal::kMaxFrameBody) std::abort();
    rest = rest.subspan(qz_signal::kFrameHeader);
    if (rest.size() < n) break;
    try {
      (void)qz_signal::read_response(rest.first(n));
    } catch (const qz_base::Error&) {
    }
    rest = rest.subspan(n);
  }

  qz_signal::Lookup lookup;
  lookup.name.assign(reinterpret_cast<const char*>(data), size);
  if (size % 2 == 1) lookup.peer_addrs.push_back(lookup.name);
  const qz_signal::Request request{lookup};
  const std::string json = qz_signal::to_json(request);
  try {
    const auto frame = qz_signal::encode(request);
    const std::size_t declared = qz_signal::frame_body_length(std::span(frame).first<qz_signal::kFrameHeader>());
    if (declared != json.size() || frame.size() != declared + qz_signal::kFrameHeader ||
        std::string(frame.begin() + qz_signal::kFrameHeader, frame.end()) != json) {
      std::fprintf(stderr, "frame does not hold its request\n");
      std::abort();
    }
    (void)qz_signal::read_request(json);
  } catch (const qz_base::Error& e) {
    if (json.size() <= qz_signal::kMaxFrameBody) {
      std::fprintf(stderr, "small request failed: %s\n", e.what());
      std::abort();
    }
  }
  return 0;
}
