// fuzz-library: qz_proto
// The clipboard stream as a reader sees it: records back to back, each header checked before
// its body is taken; a bad record costs only itself, a header over the limit ends the stream.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "proto/clipboard.hpp"

using namespace qz_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  std::size_t at = 0;
  while (in.size() - at >= clipboard::kHeaderLen) {
    auto header = in.subspan(at).first<clipboard::kHeaderLen>();
    auto len = clipboard::body_length(header);
    if (std::holds_alternative<clipboard::ClipError>(len)) break;
    const std::size_t n = std::get<std::size_t>(len);
    if (n > clipboard::kMaxText) std::abort();
    at += clipboard::kHeaderLen;
    if (in.size() - at < n) break;
    std::string body(reinterpret_cast<const char*>(data + at), n);
    at += n;
    auto msg = clipboard::parse_body(header[0], std::move(body));
    if (auto* m = std::get_if<clipboard::ClipboardMsg>(&msg)) {
      // A record read is written back byte for byte.
      std::vector<std::uint8_t> out;
      if (m->encode(out)) std::abort();
      if (!std::equal(out.begin(), out.end(), data + at - n - clipboard::kHeaderLen)) std::abort();
    }
  }
  return 0;
}
