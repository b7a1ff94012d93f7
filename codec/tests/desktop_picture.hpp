// A synthetic desktop in BGRA for encoder tests and benchmarks: a gradient wallpaper, windows
// with title bars, lines of glyph-like text, a photo-like region with fine noise, and a window
// and a text cursor that move from frame to frame. Deterministic for a given size and frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qz_codec_test {

inline void fill_desktop(std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t h, std::uint32_t frame) {
  px.resize(std::size_t{w} * h * 4);
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  };
  auto rect = [&](std::int64_t x0, std::int64_t y0, std::int64_t rw, std::int64_t rh, std::uint8_t r, std::uint8_t g,
                  std::uint8_t b) {
    for (std::int64_t y = std::max<std::int64_t>(0, y0); y < std::min<std::int64_t>(h, y0 + rh); ++y)
      for (std::int64_t x = std::max<std::int64_t>(0, x0); x < std::min<std::int64_t>(w, x0 + rw); ++x)
        put(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), r, g, b);
  };
  // Wallpaper: a smooth diagonal gradient.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      put(x, y, static_cast<std::uint8_t>(20 + 60 * y / h), static_cast<std::uint8_t>(70 + 80 * x / w),
          static_cast<std::uint8_t>(120 + 60 * (x + y) / (w + h)));

  // A text window: white client area with lines of "glyphs" (2-pixel strokes from a hash).
  auto text_window = [&](std::int64_t x0, std::int64_t y0, std::int64_t ww, std::int64_t wh, std::uint32_t seed) {
    rect(x0, y0, ww, 24, 60, 64, 72);                 // title bar
    rect(x0 + ww - 20, y0 + 6, 12, 12, 200, 60, 50);  // close button
    rect(x0, y0 + 24, ww, wh - 24, 250, 250, 250);
    for (std::int64_t line = 0; (line + 1) * 16 < wh - 30; ++line) {
      const std::int64_t ty = y0 + 32 + line * 16;
      std::uint32_t hash = seed * 2654435761u + static_cast<std::uint32_t>(line) * 40503u;
      for (std::int64_t gx = x0 + 8; gx + 8 < x0 + ww - 8; gx += 8) {
        hash = hash * 1103515245u + 12345u;
        if ((hash >> 28) == 0) continue;  // a space
        for (int dy = 0; dy < 10; ++dy)
          for (int dx = 0; dx < 6; ++dx) {
            const std::uint32_t bit = (hash >> ((dy * 3 + dx) % 24)) & 1;
            if (bit && (dx < 2 || dy % 4 < 2)) rect(gx + dx, ty + dy, 1, 1, 20, 20, 30);
          }
      }
    }
  };
  text_window(w / 16, h / 12, w / 2, h / 2, 1);
  // A photo-like region: smooth colours plus fine noise.
  const std::uint32_t px0 = w * 5 / 8, py0 = h / 10, pw = w / 3, ph = h / 3;
  rect(px0, py0 - 24, pw, 24, 60, 64, 72);
  std::uint32_t noise = 99;
  for (std::uint32_t y = py0; y < std::min(h, py0 + ph); ++y)
    for (std::uint32_t x = px0; x < std::min(w, px0 + pw); ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = static_cast<int>((noise >> 24) & 15) - 8;
      put(x, y, static_cast<std::uint8_t>(std::clamp<int>(120 + 100 * (x - px0) / pw + n, 0, 255)),
          static_cast<std::uint8_t>(std::clamp<int>(90 + 60 * (y - py0) / ph + n, 0, 255)),
          static_cast<std::uint8_t>(std::clamp<int>(60 + n, 0, 255)));
    }
  // A window that moves 4 pixels a frame, and a blinking text cursor.
  text_window(static_cast<std::int64_t>(w / 3 + (frame * 4) % (w / 4)), h / 2, w / 3, h / 3, 7);
  if (frame % 2 == 0) rect(w / 16 + 40, h / 12 + 34, 2, 12, 0, 0, 0);
  // A task bar.
  rect(0, h - h / 20, w, h / 20, 30, 30, 36);
}

inline std::vector<std::uint8_t> desktop(std::uint32_t w, std::uint32_t h, std::uint32_t frame = 0) {
  std::vector<std::uint8_t> px;
  fill_desktop(px, w, h, frame);
  return px;
}

}  // namespace qz_codec_test
