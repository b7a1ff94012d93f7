// The test picture painted on a test X server, and how near a decoded picture comes to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/colour.hpp"
#include "codec/decoded_frame.hpp"

namespace qz_test {

// Eight colour bands across a w x h screen, lighter towards the bottom: large flat areas and
// edges, so a lossy stream keeps them recognisable. 0x00RRGGBB.
inline std::uint32_t bands(int x, int y, int w, int h) {
  static constexpr std::uint32_t colours[8] = {0xE02020, 0x20E020, 0x2020E0, 0xE0E020,
                                               0x20E0E0, 0xE020E0, 0xF0F0F0, 0x101010};
  const std::uint32_t c = colours[(x * 8) / w];
  const std::uint32_t lift = static_cast<std::uint32_t>(y * 15 / h);
  auto ch = [&](int shift) { return std::min<std::uint32_t>(255, ((c >> shift) & 0xFF) + lift) << shift; };
  return ch(16) | ch(8) | ch(0);
}

// The BGRx bytes of the bands on a w x h screen.
inline std::vector<std::uint8_t> bands_bgrx(int w, int h) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint32_t v = bands(x, y, w, h);
      std::uint8_t* p = &out[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = v & 0xFF;
      p[1] = (v >> 8) & 0xFF;
      p[2] = (v >> 16) & 0xFF;
      p[3] = 0;
    }
  }
  return out;
}

// The BGRx bytes of a w x h picture, mirrored left to right: a decoded picture of the original
// must be far from it.
inline std::vector<std::uint8_t> mirrored(const std::vector<std::uint8_t>& bgrx, int w, int h) {
  std::vector<std::uint8_t> out(bgrx.size());
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const std::size_t to = (static_cast<std::size_t>(row) * w + col) * 4;
      const std::size_t from = (static_cast<std::size_t>(row) * w + (w - 1 - col)) * 4;
      std::copy_n(bgrx.begin() + static_cast<std::ptrdiff_t>(from), 4, out.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
  return out;
}

// Mean absolute difference of the decoded luma against the BGRx picture's.
inline double luma_error(const qz_codec_core::DecodedFrame& got, const std::vector<std::uint8_t>& bgrx, int w, int h) {
  std::vector<std::uint8_t> y(static_cast<std::size_t>(w) * h), u(y.size() / 4), v(y.size() / 4);
  qz_codec_colour::bgra_to_i420(bgrx, w, h, y, u, v);
  double sum = 0;
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      sum += std::abs(int{got.y[static_cast<std::size_t>(row) * got.y_stride + col]} -
                      int{y[static_cast<std::size_t>(row) * w + col]});
    }
  }
  return sum / (static_cast<double>(w) * h);
}

}  // namespace qz_test
