/*
 * Turns a cursor image of raw RGBA bytes into an SDL colour cursor at the size the shown picture
 * calls for. The scale comes from cursor_scale; build_cursor hands it to plan, which either fixes
 * the target size and hot spot or returns a Refusal with the reason. Only an accepted plan reaches
 * the resampling and the SDL calls. A refusal or an SDL failure prints one line to stderr and
 * yields a null handle.
 */
#include "client/window/cursor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <variant>

namespace qz_client::cursor_math {

// Bilinear resampling that matches pixel centres. An empty result means a zero side or a byte
// count that does not fit the source size; equal sizes give a plain copy.
std::vector<std::uint8_t> resample_rgba(std::span<const std::uint8_t> p, std::uint32_t sw, std::uint32_t sh,
                                        std::uint32_t dw, std::uint32_t dh) {
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return {};
  if (p.size() != std::uint64_t{sw} * sh * 4) return {};
  if (sw == dw && sh == dh) return {p.begin(), p.end()};
  std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
  const float ry = static_cast<float>(sh) / static_cast<float>(dh);
  const float rx = static_cast<float>(sw) / static_cast<float>(dw);
  for (std::uint32_t i = 0; i < dh; ++i) {
    // Going from 2 rows to 4, row 1 samples at 0.5 * 1.5 - 0.5 = 0.25, a quarter of the way from
    // source row 0 to row 1. Row 0 would land at -0.25 and is held at 0; row 3 lands at 1.25,
    // where y0 and y1 both stop at the last row.
    const float sy = std::max(0.0f, ry * (static_cast<float>(i) + 0.5f) - 0.5f);
    const std::uint32_t y0 = std::min(static_cast<std::uint32_t>(std::floor(sy)), sh - 1);
    const std::uint32_t y1 = std::min(y0 + 1, sh - 1);
    const float fy = sy - static_cast<float>(y0);
    for (std::uint32_t j = 0; j < dw; ++j) {
      const float sx = std::max(0.0f, rx * (static_cast<float>(j) + 0.5f) - 0.5f);
      const std::uint32_t x0 = std::min(static_cast<std::uint32_t>(std::floor(sx)), sw - 1);
      const std::uint32_t x1 = std::min(x0 + 1, sw - 1);
      const float fx = sx - static_cast<float>(x0);
      const auto at = [&](std::uint32_t y, std::uint32_t x, int c) {
        return static_cast<float>(p[(std::size_t{y} * sw + x) * 4 + c]);
      };
      for (int c = 0; c < 4; ++c) {
        const float v = (at(y1, x1, c) * fx + at(y1, x0, c) * (1 - fx)) * fy +
                        (at(y0, x1, c) * fx + at(y0, x0, c) * (1 - fx)) * (1 - fy);
        out[(std::size_t{i} * dw + j) * 4 + c] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

// The result stays within 1 to 4294967295, so a tiny scale still leaves one pixel and the cast to
// an integer is always in range.
std::uint64_t scaled_side(std::uint32_t src, float scale) {
  const double v = std::round(static_cast<double>(src) * static_cast<double>(scale));
  if (!(v >= 1)) return 1;  // also a NaN scale
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint64_t>(v);
}

std::string Refusal::line() const {
  return fmt::format("cursor: {}x{} refused ({}); using the default arrow", width, height, reason);
}

std::variant<Plan, Refusal> plan(std::uint32_t sw, std::uint32_t sh, std::size_t bytes, std::uint16_t hot_x,
                                 std::uint16_t hot_y, float scale) {
  // Worked out before the checks because each refusal reports the target size too.
  const std::uint64_t tw = scaled_side(sw, scale), th = scaled_side(sh, scale);
  if (sw == 0 || sh == 0 || bytes != std::uint64_t{sw} * sh * 4) {
    return Refusal{tw, th, fmt::format("{} bytes for a {}x{} image", bytes, sw, sh)};
  }
  if (sw > kMaxSource || sh > kMaxSource) {
    return Refusal{tw, th, fmt::format("source {}x{} is above {}x{}", sw, sh, kMaxSource, kMaxSource)};
  }
  if (tw > kMaxTarget || th > kMaxTarget) return Refusal{tw, th, fmt::format("a side above {}", kMaxTarget)};
  Plan p{static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(th), 0, 0};
  const auto hot = [](std::uint16_t h, std::uint32_t target, std::uint32_t src) {
    // Rounding can step past the edge: hot spot 31 of 32 scaled to 16 gives 15.5, rounded to 16,
    // then held at 15. The target is at least 1 here, so target - 1 cannot wrap.
    const float v = std::round(static_cast<float>(h) * (static_cast<float>(target) / static_cast<float>(std::max(src, 1u))));
    const std::uint32_t u = v > 0 ? static_cast<std::uint32_t>(v) : 0;
    return std::min(u, target - 1);
  };
  p.hot_x = hot(hot_x, p.width, sw);
  p.hot_y = hot(hot_y, p.height, sh);
  return p;
}

// Video width divided by the part of the host width that is shown. With host width 3840, display
// 1920 of a union of 3840 and video width 960, shown is 1920 and the scale 0.5. Missing or
// non-positive widths give 1.
float cursor_scale(const ScaleInputs& in) {
  if (in.host_width == 0 || !in.video_width) return 1.0f;
  double shown = in.host_width;
  if (in.display_width && in.union_width != 0) shown = in.host_width * *in.display_width / in.union_width;
  const float wv = *in.video_width;
  if (wv > 0 && shown > 0) return static_cast<float>(wv / shown);
  return 1.0f;
}

}  // namespace qz_client::cursor_math

namespace qz_client::linux {

CursorHandle build_cursor(std::span<const std::uint8_t> pixels, std::uint32_t sw, std::uint32_t sh,
                          std::uint16_t hot_x, std::uint16_t hot_y, float scale) {
  auto planned = cursor_math::plan(sw, sh, pixels.size(), hot_x, hot_y, scale);
  if (auto* refusal = std::get_if<cursor_math::Refusal>(&planned)) {
    std::fprintf(stderr, "%s\n", refusal->line().c_str());
    return nullptr;
  }
  const auto& p = std::get<cursor_math::Plan>(planned);
  std::vector<std::uint8_t> scaled = cursor_math::resample_rgba(pixels, sw, sh, p.width, p.height);
  // The surface borrows the pixels of `scaled`, which must therefore outlive it.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(scaled.data(), static_cast<int>(p.width),
                                                            static_cast<int>(p.height), 32,
                                                            static_cast<int>(p.width * 4), SDL_PIXELFORMAT_ABGR8888);
  if (!surface) {
    std::fprintf(stderr, "%s\n", cursor_math::Refusal{p.width, p.height, SDL_GetError()}.line().c_str());
    return nullptr;
  }
  CursorHandle cursor(SDL_CreateColorCursor(surface, static_cast<int>(p.hot_x), static_cast<int>(p.hot_y)));
  // The colour cursor keeps its own copy of the image, so the surface goes here whether or not
  // creation succeeded.
  SDL_FreeSurface(surface);
  if (!cursor) {
    std::fprintf(stderr, "%s\n", cursor_math::Refusal{p.width, p.height, SDL_GetError()}.line().c_str());
    return nullptr;
  }
  std::printf("cursor: shape %ux%u -> %upx\n", sw, sh, p.width);
  std::fflush(stdout);
  return cursor;
}

}  // namespace qz_client::linux
