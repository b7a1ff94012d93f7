// The one picture type every viewer decoder produces and the renderer consumes: a luma plane and
// an interleaved chroma plane of raw YUV samples, with their sizes and a pixel layout.
//
//   format 0  NV12: 8-bit 4:2:0; the chroma plane has height / 2 rows of width / 2 (U, V) byte
//             pairs.
//   format 1  P210: 10-bit 4:2:2 in 16-bit little-endian samples with the value in the top 10
//             bits; the chroma plane has height rows of width / 2 (U, V) sample pairs, 4 bytes a
//             pair. Limited-range black is luma 4096 and chroma 32768.
//
// Pictures are moved from decoder to mailbox to window, never copied.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qz_codec_core {

enum class Black : std::uint8_t { Black, NotBlack, Undecided };

struct DecodedFrame {
  static constexpr std::uint8_t kNv12 = 0;
  static constexpr std::uint8_t kP210 = 1;

  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> uv;  // U first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t y_stride = 0;
  std::uint32_t uv_stride = 0;
  std::uint8_t format = kNv12;

  // An NV12 frame from planar 4:2:0: `y` is copied whole and keeps `y_stride`; U and V, both
  // read with `uv_stride`, are interleaved into height / 2 rows of width / 2 pairs, so the new
  // chroma stride is the width rounded down to even. The planes must hold the rows read
  // (checked: a short plane throws qz_base::Error "I420 plane too short for its rows").
  static DecodedFrame from_i420(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> y,
                                std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                                std::uint32_t y_stride, std::uint32_t uv_stride);

  // Whether a P210 picture is limited-range black; Undecided for anything it cannot judge (not
  // P210, a size of 0 or above 8192, an odd width, a stride below 2 x width, a short plane, or
  // luma below black without any above).
  Black p210_black() const;

  friend bool operator==(const DecodedFrame&, const DecodedFrame&) = default;
};

}  // namespace qz_codec_core
