/*
 * Builds NV12 pictures from planar 4:2:0 input and judges whether a P210 picture is black. Both
 * check the chroma sizes against the strides before reading through raw pointers.
 */
#include "codec/decoded_frame.hpp"

#include <cstddef>

#include "base/error.hpp"

namespace qz_codec_core {

DecodedFrame DecodedFrame::from_i420(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> y,
                                     std::span<const std::uint8_t> u, std::span<const std::uint8_t> v,
                                     std::uint32_t y_stride, std::uint32_t uv_stride) {
  // Halving drops an odd last column or row: a width of 5 gives 2 pairs and a chroma stride of 4.
  const std::size_t pairs = width / 2;
  const std::size_t rows = height / 2;
  // The chroma rows read: the last one needs only its pairs, not a whole stride.
  if (rows > 0 && pairs > 0) {
    // For a 6x4 picture with uv_stride 8 there are 3 pairs and 2 rows, so each plane needs 1 * 8 +
    // 3 = 11 bytes, not 16.
    const std::size_t need = (rows - 1) * std::size_t{uv_stride} + pairs;
    if (uv_stride < pairs || u.size() < need || v.size() < need) {
      throw qz_base::Error("I420 plane too short for its rows");
    }
  }
  DecodedFrame f;
  f.y.assign(y.begin(), y.end());
  f.width = width;
  f.height = height;
  f.y_stride = y_stride;
  f.uv_stride = static_cast<std::uint32_t>(pairs * 2);
  f.format = kNv12;
  f.uv.resize(rows * pairs * 2);
  std::uint8_t* out = f.uv.data();
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* ur = u.data() + r * uv_stride;
    const std::uint8_t* vr = v.data() + r * uv_stride;
    for (std::size_t i = 0; i < pairs; ++i) {
      *out++ = ur[i];
      *out++ = vr[i];
    }
  }
  return f;
}

namespace {
// Joins two bytes low first, whatever the host's byte order: 0x00, 0x10 gives 4096.
inline std::uint16_t sample(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
}  // namespace

Black DecodedFrame::p210_black() const {
  if (format != kP210) return Black::Undecided;
  if (width == 0 || width % 2 != 0 || width > 8192 || height == 0 || height > 8192) return Black::Undecided;
  const std::size_t row = std::size_t{width} * 2;
  if (y_stride < row || uv_stride < row) return Black::Undecided;
  if (y.size() < std::size_t{y_stride} * (height - 1) + row) return Black::Undecided;
  if (uv.size() < std::size_t{uv_stride} * (height - 1) + row) return Black::Undecided;
  // One sample above 4096 settles the answer at once, even after darker ones. Darker samples alone
  // only set the flag, so the whole luma plane is scanned before Undecided is returned.
  bool below = false;
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* p = y.data() + std::size_t{r} * y_stride;
    for (std::uint32_t i = 0; i < width; ++i) {
      const std::uint16_t s = sample(p + 2 * i);
      if (s > 4096) return Black::NotBlack;
      if (s < 4096) below = true;
    }
  }
  if (below) return Black::Undecided;
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* p = uv.data() + std::size_t{r} * uv_stride;
    // A row has width / 2 pairs of two samples, so width samples cover both U and V. The neutral
    // value is 512 << 6 = 32768.
    for (std::uint32_t i = 0; i < width; ++i) {
      if (sample(p + 2 * i) != 32768) return Black::NotBlack;
    }
  }
  return Black::Black;
}

}  // namespace qz_codec_core
