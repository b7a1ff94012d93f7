// A decoded NV12 test picture of four quadrants: red, green over blue, white (limited-range
// BT.709 values), for the window tests that read a viewer's pixels back.
#pragma once

#include <cstdint>

#include "codec/decoded_frame.hpp"

namespace qz_test {

inline qz_codec_core::DecodedFrame quadrants(std::uint32_t w, std::uint32_t h) {
  struct Yuv {
    std::uint8_t y, u, v;
  };
  const Yuv colours[4] = {{63, 102, 240}, {173, 42, 26}, {32, 240, 118}, {235, 128, 128}};
  qz_codec_core::DecodedFrame f;
  f.width = w;
  f.height = h;
  f.y_stride = w;
  f.uv_stride = w;
  f.y.resize(std::size_t(w) * h);
  f.uv.resize(std::size_t(w) * (h / 2));
  auto quadrant = [&](std::uint32_t x, std::uint32_t y) { return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) f.y[y * w + x] = colours[quadrant(x, y)].y;
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      f.uv[y * w + 2 * x] = colours[quadrant(2 * x, 2 * y)].u;
      f.uv[y * w + 2 * x + 1] = colours[quadrant(2 * x, 2 * y)].v;
    }
  return f;
}

}  // namespace qz_test
