/*
 * Rewrites length-prefixed NAL units with start codes, checking each length before its bytes are
 * copied. annexb_input builds on avcc_to_annexb, and config_to_annexb produces sets in the form it
 * takes as parameter_sets.
 */
#include "codec/annexb.hpp"

#include "base/error.hpp"

namespace qz_codec_core {

namespace {
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};
}

void avcc_to_annexb(ByteView access_unit, std::uint8_t nal_length_size, Bytes& out) {
  if (nal_length_size < 1 || nal_length_size > 4) throw qz_base::Error("nal_length_size must be 1..=4");
  std::size_t at = 0;
  const std::size_t n = nal_length_size;
  while (at < access_unit.size()) {
    // The loop condition keeps `at` below the size, so this subtraction cannot wrap.
    if (access_unit.size() - at < n) throw qz_base::Error("truncated NAL length prefix");
    std::size_t len = 0;
    // Big-endian: with n = 2, bytes 01 02 give 0x0102 = 258.
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | access_unit[at + i];
    at += n;
    // Comparing with the bytes left avoids the sum at + len, which could overflow.
    if (len == 0 || len > access_unit.size() - at) throw qz_base::Error("NAL length runs past the end of the buffer");
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), access_unit.begin() + static_cast<std::ptrdiff_t>(at),
               access_unit.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
}

void annexb_input(ByteView access_unit, std::uint8_t nal_length_size, ByteView parameter_sets, bool& primed,
                  Bytes& out) {
  out.clear();
  if (!primed) out.insert(out.end(), parameter_sets.begin(), parameter_sets.end());
  avcc_to_annexb(access_unit, nal_length_size, out);
  // Reached only if the conversion did not throw.
  primed = true;
}

void config_to_annexb(const CodecConfig& config, Bytes& out) {
  for (const Bytes* set : {&config.vps, &config.sps, &config.pps}) {
    if (set->empty()) continue;
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), set->begin(), set->end());
  }
}

}  // namespace qz_codec_core
