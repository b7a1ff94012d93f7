// The H.264 headers the VA-API H.264 encoder hands to the driver as packed headers.
//
// The driver produces slice data only; the SPS, PPS and every slice header are written here as
// NAL units (start code, one-byte NAL header, RBSP with emulation prevention). The stream they
// describe: Main profile, 4:2:0 8-bit, progressive frames, one slice per picture, picture order
// count type 0, an IDR picture then P pictures that refer to the previous picture, no reordering
// (so a decoder may output every picture at once).
//
// Every writer is pure and validates its configuration first; failures throw HeaderError with
// one of the fixed texts below, and nothing is returned in that case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "codec/hevc_headers.hpp"

namespace qz_codec_vaapi {

// The levels a VA-API H.264 stream may signal, held as level_idc (level number times ten).
enum class H264Level : std::uint8_t { L4 = 40, L4_1 = 41, L4_2 = 42, L5 = 50, L5_1 = 51, L5_2 = 52 };
// "L4", "L4_1", ... "L5_2".
std::string to_string(H264Level level);

// The first level (4.0 to 5.2) whose macroblock rate, frame size and bitrate bounds all hold;
// throws qz_base::Error "{w}x{h} at {fps} FPS / {bitrate} bps exceeds H.264 level 5.2".
H264Level h264_level(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);

}  // namespace qz_codec_vaapi

namespace qz_codec_vaapi::h264_headers {

using hevc_headers::Bits;
using hevc_headers::PackedHeader;

class HeaderError : public qz_base::ErrorType<HeaderError> {
 public:
  using ErrorType::ErrorType;
};

inline constexpr const char* kInvalidConfig = "invalid H.264 header geometry, timing, level or field widths";
inline constexpr const char* kFieldOutOfRange = "H.264 slice field is outside the configured range";

struct HeaderConfig {
  std::uint32_t coded_width = 0;  // luma samples of the coded picture: whole macroblocks
  std::uint32_t coded_height = 0;
  std::uint32_t width = 0;        // visible picture; the SPS crops right and bottom to it
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint8_t level_idc = 40;            // one of the H264Level values
  std::uint8_t log2_max_frame_num_minus4 = 4;
  std::uint8_t log2_max_poc_lsb_minus4 = 4;
  std::uint8_t max_num_ref_frames = 1;    // 1 short-term; more when long-term slots are kept
  bool cabac = true;                      // entropy_coding_mode_flag; must match the driver's

  // Throws HeaderError(kInvalidConfig) unless: sizes non-zero and even, coded sizes multiples of
  // 16 and less than one macroblock above the visible ones, at most 8192 macroblocks wide or
  // high, fps non-zero, a known level, field widths at most 16 bits, 1 to 16 reference frames.
  void validate() const;
};

// How one slice refers to the decoded picture buffer.
struct SliceParams {
  bool idr = false;
  std::uint32_t frame_num = 0;    // must fit log2_max_frame_num bits; 0 for an IDR picture
  std::uint32_t poc_lsb = 0;      // must fit log2_max_poc_lsb bits
  std::uint32_t idr_pic_id = 0;   // IDR only, 0..65535
  // Long-term handling (MMCO): mark the current picture as long-term index `mark_long_term`
  // (an IDR is marked with long_term_reference_flag); predict from long-term index
  // `use_long_term` through a list modification instead of from the previous picture.
  std::optional<std::uint8_t> mark_long_term;
  std::optional<std::uint8_t> use_long_term;
};

PackedHeader sps(const HeaderConfig& config);  // NAL type 7, nal_ref_idc 3
PackedHeader pps(const HeaderConfig& config);  // NAL type 8, nal_ref_idc 3

// The slice header bits alone (no NAL header, not aligned), for callers that append slice data.
Bits slice_header_bits(const HeaderConfig& config, const SliceParams& params);
// The packed slice header: type 5 (IDR, I slice) or 1 (P slice), nal_ref_idc 3. It ends where
// the header ends: bit_length counts the header bits only and the last byte is zero-filled;
// the driver continues with the slice data. Throws HeaderError(kFieldOutOfRange) for a
// frame_num, POC, IDR id or long-term index that does not fit, or an IDR with frame_num != 0.
PackedHeader slice(const HeaderConfig& config, const SliceParams& params);

// A NAL unit from finished RBSP bits: start code, header byte, escaped payload. With `trailing`
// the rbsp_trailing_bits are written first and the length is whole bytes.
PackedHeader nal_unit(Bits bits, std::uint8_t nal_ref_idc, std::uint8_t nal_unit_type, bool trailing);

}  // namespace qz_codec_vaapi::h264_headers
