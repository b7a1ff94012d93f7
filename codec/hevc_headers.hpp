// The HEVC headers the VA-API HEVC encoder hands to the driver as packed headers.
//
// The driver produces slice data only; the VPS, SPS, PPS and every slice segment header are
// written here, bit-exact, as complete NAL units (start code, two-byte NAL header, RBSP with
// emulation prevention). The stream they describe: Main profile, Main tier, 4:2:0 8-bit, one
// slice per picture, an IDR picture then P pictures (or low-delay B pictures) that each refer to
// the previous picture only, no reordering.
//
// Every writer is pure and validates its configuration first; failures throw HeaderError with
// one of three fixed texts, and nothing is returned in that case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qz_codec_vaapi::hevc_headers {

class HeaderError : public qz_base::ErrorType<HeaderError> {
 public:
  using ErrorType::ErrorType;
};

inline constexpr const char* kInvalidConfig = "invalid HEVC header geometry, timing, bitrate or POC width";
inline constexpr const char* kLevelExceeded = "HEVC stream exceeds supported Main-tier levels";
inline constexpr const char* kPocOutOfRange = "HEVC slice POC is outside the configured range";

struct HeaderConfig {
  std::uint32_t coded_width = 0;   // luma samples of the coded picture (the surface)
  std::uint32_t coded_height = 0;
  std::uint32_t width = 0;         // visible picture (the captured frame)
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;       // bit/s
  std::uint8_t poc_lsb_bits_minus4 = 0;  // the slice POC field is this plus 4 bits wide
  bool low_delay_b = false;        // non-IDR pictures are B slices on the previous picture

  // Throws HeaderError(kInvalidConfig) unless: sizes non-zero and even, coded sizes at least the
  // visible ones, multiples of 8 and below 65536, fps and bitrate non-zero, POC width at most 16.
  void validate() const;
};

// general_level_idc for the configuration (first row of the level table whose picture size,
// luma sample rate and bitrate bounds all hold); throws HeaderError(kLevelExceeded) if none does.
std::uint8_t level_idc(const HeaderConfig& config);

// One NAL unit as the driver takes it: start code, NAL header, escaped RBSP.
struct PackedHeader {
  std::vector<std::uint8_t> data;
  std::uint32_t bit_length = 0;     // data.size() * 8
  bool has_emulation_bytes = true;  // data already carries its emulation-prevention bytes
};

// MSB-first bit writer for one RBSP.
class Bits {
 public:
  void bit(bool one);
  // `count` bits of `value`, most significant first (count <= 64).
  void u(std::uint64_t value, unsigned count);
  // Unsigned Exp-Golomb.
  void ue(std::uint32_t value);
  // Signed Exp-Golomb (only the value 0 is used by these headers, but any value is written right).
  void se(std::int32_t value);
  // rbsp_trailing_bits (or byte_alignment() for a slice header), then the NAL unit with start
  // code, header (type, layer 0, temporal id 0) and emulation prevention.
  PackedHeader finish(std::uint8_t nal_unit_type);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::uint64_t position() const { return pos_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t pos_ = 0;
};

// The video signal type of a VUI, the same syntax in H.264 and HEVC: present, format unspecified,
// limited range, BT.709 primaries, transfer and matrix (the colour of our NV12 conversion).
void bt709_video_signal_type(Bits& bits);

// profile_tier_level(1, 0) for Main profile, Main tier.
void profile_tier_level(Bits& bits, std::uint8_t general_level_idc);

PackedHeader vps(const HeaderConfig& config);   // NAL type 32
PackedHeader sps(const HeaderConfig& config);   // NAL type 33
PackedHeader pps(const HeaderConfig& config);   // NAL type 34, the same for every valid config
// The slice segment header: IDR_N_LP (20) with an I slice, or TRAIL_R (1) with a P slice (a B
// slice with low_delay_b). An IDR must have POC 0; every POC must fit in the POC field;
// otherwise HeaderError(kPocOutOfRange).
PackedHeader slice(const HeaderConfig& config, bool idr, std::uint32_t poc);

}  // namespace qz_codec_vaapi::hevc_headers
