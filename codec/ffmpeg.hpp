// The viewer's software HEVC decoder through FFmpeg, and the planar 10-bit 4:2:2 to P210
// packing that the VA-API decoder shares.
//
// The stream of a remote desktop has one picture per access unit and no reordering, so FFmpeg
// runs on the calling thread alone with the low-delay flag, and every packet carries a serial
// number as its timestamp: a picture whose timestamp is not the serial just sent (reordering) or
// that is a B picture breaks that contract and is refused. A picture leaves in the same decode
// call as its access unit.
//
// A Decoder is used by one thread at a time. It has no failed state: after any failure the next
// access unit is tried normally.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "codec/core.hpp"
#include "codec/decoded_frame.hpp"

struct AVCodecContext;

namespace qz_codec_ffmpeg {

// FFmpeg's text for an error code.
std::string av_error_text(int code);
// FFmpeg's pixel-format name in capitals ("YUV420P10LE"), or the number when it has none.
std::string pix_fmt_upper(int format);

// Planar 10-bit 4:2:2 (Y, U, V planes of 16-bit little-endian samples) to a tightly packed P210
// frame with each value shifted into the top 10 bits. Throws qz_base::Error
// "invalid HEVC 4:2:2 dimensions" (odd width, or a side outside 1..8192), "HEVC plane size
// overflow", "truncated HEVC 4:2:2 plane" or "invalid HEVC 10-bit sample" (a value above 1023).
qz_codec_core::DecodedFrame pack_p210(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> y,
                                      std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                                      std::size_t y_stride, std::size_t u_stride, std::size_t v_stride);

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const noexcept;
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

namespace native {

class Decoder {
 public:
  // Throws qz_base::Error "FFmpeg viewer backend accepts HEVC 4:2:0 8-bit or 4:2:2 10-bit",
  // "missing HEVC parameter sets", or one of open()'s texts.
  static Decoder create(const qz_codec_core::CodecConfig& config);

  // FFmpeg's HEVC decoder opened with one thread and the low-delay flag. Throws
  // "FFmpeg HEVC decoder unavailable", "FFmpeg codec context allocation failed" or
  // "FFmpeg HEVC decoder open: {}".
  static CodecContextPtr open();
  // True when open() succeeds.
  static bool available() noexcept;

  // One access unit of length-prefixed NAL units: the picture it produced (NV12 for 4:2:0, P210
  // for 4:2:2 10-bit), or nullopt. Throws qz_base::Error with the failure text.
  std::optional<qz_codec_core::DecodedFrame> decode(qz_codec_core::ByteView access_unit);

  const qz_codec_core::CodecConfig& config() const { return config_; }

 private:
  Decoder(qz_codec_core::CodecConfig config, CodecContextPtr context);

  qz_codec_core::CodecConfig config_;
  CodecContextPtr context_;
  std::int64_t serial_ = 0;
  bool send_parameter_sets_ = true;
  qz_codec_core::Bytes scratch_;
};

}  // namespace native

}  // namespace qz_codec_ffmpeg
