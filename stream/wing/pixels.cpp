/*
 * Repacks premultiplied RGBA into the bytes an X11 visual expects, and works out the rectangles
 * and request sizes for showing them. convert_pixels checks image and layout, reduces each mask to
 * a shift and a maximum, builds look-up tables from those and writes padded rows in the layout's
 * byte order. shape_runs reads alpha from RGBA input, not from the converted bytes.
 * rows_per_request takes a rectangle count and a stride, so it comes after both. No state is kept
 * between calls.
 */
#include "stream/wing/pixels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/error.hpp"

namespace qz_stream::wing {
namespace {

struct Channel {
  unsigned shift = 0;
  std::uint32_t max = 0;
};

// A mask as its lowest bit and its maximum value; only one contiguous run of up to 16 bits fits
// the arithmetic below.
Channel channel(std::uint32_t mask) {
  // The mask must not be 0: the shift would be 32, which is undefined for a 32-bit value.
  // check_layout rejects empty colour masks, and convert_pixels skips an empty alpha mask.
  const unsigned shift = unsigned(std::countr_zero(mask));
  const std::uint32_t max = mask >> shift;
  // A single run of ones plus 1 is a power of two and shares no bit with it. 0xF800 gives shift 11
  // and max 31, and 31 & 32 is 0.
  if ((max & (max + 1)) != 0 || max > 0xFFFF) throw qz_base::Error("unsupported X11 color mask");
  return {shift, max};
}

// Rounds to nearest: c = 128 with max 31 gives (3968 + 127) / 255 = 16. The product stays within
// 32 bits because channel() limits max to 0xFFFF.
std::uint32_t scale(std::uint32_t c, const Channel& ch) { return ((c * ch.max + 127) / 255) << ch.shift; }

void check_layout(const PixelLayout& l) {
  const unsigned bpp = l.bits_per_pixel;
  if ((bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) ||
      (l.scanline_pad != 8 && l.scanline_pad != 16 && l.scanline_pad != 32)) {
    throw qz_base::Error("unsupported X11 pixel layout");
  }
  if (!l.red_mask || !l.green_mask || !l.blue_mask || (l.red_mask & l.green_mask) || (l.red_mask & l.blue_mask) ||
      (l.green_mask & l.blue_mask) || (l.alpha_mask & (l.red_mask | l.green_mask | l.blue_mask))) {
    throw qz_base::Error("overlapping X11 channel masks");
  }
  const std::uint32_t all = l.red_mask | l.green_mask | l.blue_mask | l.alpha_mask;
  // At 32 bits a pixel no mask can be too wide, and shifting by 32 would be undefined, so that
  // width skips the test.
  if (l.depth == 0 || l.depth > bpp || (bpp != 32 && (all >> bpp) != 0)) {
    throw qz_base::Error("channel masks exceed X11 pixel width");
  }
}

}  // namespace

Converted convert_pixels(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                         const PixelLayout& l) {
  if (width == 0 || height == 0 || width > 32767 || height > 32767) throw qz_base::Error("invalid wing image extent");
  check_layout(l);
  const std::uint64_t bits = std::uint64_t(width) * l.bits_per_pixel;
  // Rows are rounded up to whole pad units: 3 pixels of 24 bits with a pad of 32 take 72 bits,
  // rounded to 96, so 12 bytes.
  const std::uint64_t stride = (bits + l.scanline_pad - 1) / l.scanline_pad * l.scanline_pad / 8;
  if (stride * height > 16777216u || rgba.size() != std::uint64_t(width) * 4 * height) {
    throw qz_base::Error("invalid wing pixel buffer");
  }
  const Channel r = channel(l.red_mask), g = channel(l.green_mask), b = channel(l.blue_mask);
  const Channel a = l.alpha_mask ? channel(l.alpha_mask) : Channel{};
  const unsigned bytes = l.bits_per_pixel / 8u;
  // Each channel's 256 values scaled and shifted once, so a pixel costs four look-ups.
  std::array<std::array<std::uint32_t, 256>, 4> table{};
  for (std::uint32_t c = 0; c < 256; ++c) {
    table[0][c] = scale(c, r);
    table[1][c] = scale(c, g);
    table[2][c] = scale(c, b);
    table[3][c] = l.alpha_mask ? scale(c, a) : 0;
  }
  Converted out{std::vector<std::uint8_t>(std::size_t(stride * height), 0), std::uint32_t(stride)};
  // The usual ARGB visual of 8-bit channels: every value only moves into place.
  if (bytes == 4 && l.alpha_mask && r.max == 255 && g.max == 255 && b.max == 255 && a.max == 255) {
    // Scaling to a maximum of 255 returns the value itself, so the tables aren't needed. Four-byte
    // pixels fill every permitted pad unit exactly, so rows have no gaps and one loop covers the
    // image.
    const std::uint8_t* __restrict src = rgba.data();
    std::uint8_t* __restrict dst = out.bytes.data();
    for (std::size_t i = 0, n = std::size_t(width) * height; i < n; ++i) {
      const std::uint8_t* p = src + i * 4;
      const std::uint32_t value = std::uint32_t(p[0]) << r.shift | std::uint32_t(p[1]) << g.shift |
                                  std::uint32_t(p[2]) << b.shift | std::uint32_t(p[3]) << a.shift;
      // The bytes are stored lowest first whatever the host's order, so swapping the word here
      // yields big-endian output.
      const std::uint32_t ordered = l.little_endian ? value : __builtin_bswap32(value);
      const std::uint8_t le[4] = {std::uint8_t(ordered), std::uint8_t(ordered >> 8), std::uint8_t(ordered >> 16),
                                  std::uint8_t(ordered >> 24)};
      std::memcpy(dst + i * 4, le, 4);
    }
    return out;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = out.bytes.data() + std::size_t(y) * stride;
    const std::uint8_t* p = rgba.data() + std::size_t(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x, p += 4) {
      std::uint32_t cr = p[0], cg = p[1], cb = p[2];
      if (!l.alpha_mask) {
        // An opaque visual shows what the panel would look like over a white desktop.
        const std::uint32_t over = 255u - p[3];
        // The input is premultiplied, so white adds 255 - alpha: 100 at alpha 128 becomes 227. The
        // clamp keeps the table index within 255 even if a colour exceeds its alpha.
        cr = std::min(255u, cr + over), cg = std::min(255u, cg + over), cb = std::min(255u, cb + over);
      }
      const std::uint32_t value = table[0][cr] | table[1][cg] | table[2][cb] | table[3][p[3]];
      std::uint8_t* at = row + std::size_t(x) * bytes;
      if (bytes == 4) {
        const std::uint32_t ordered = l.little_endian ? value : __builtin_bswap32(value);
        std::uint8_t le[4] = {std::uint8_t(ordered), std::uint8_t(ordered >> 8), std::uint8_t(ordered >> 16),
                              std::uint8_t(ordered >> 24)};
        std::memcpy(at, le, 4);
        continue;
      }
      for (unsigned i = 0; i < bytes; ++i) {
        // For the 16-bit value 0xF800, little-endian order stores 00 F8 and big-endian order F8
        // 00.
        const unsigned byte = l.little_endian ? i : bytes - 1 - i;
        at[i] = std::uint8_t(value >> (8 * byte));
      }
    }
  }
  return out;
}

// Expects four bytes for each pixel, and extents that fit 16-bit coordinates, as convert_pixels
// enforces. Alphas 0, 9, 9, 0, 5 in a row give runs at x = 1 (width 2) and x = 4 (width 1).
std::vector<ShapeRect> shape_runs(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  std::vector<ShapeRect> runs;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint32_t x = 0;
    while (x < width) {
      while (x < width && rgba[(std::size_t(y) * width + x) * 4 + 3] == 0) ++x;
      const std::uint32_t start = x;
      while (x < width && rgba[(std::size_t(y) * width + x) * 4 + 3] != 0) ++x;
      if (x > start) runs.push_back({std::int16_t(start), std::int16_t(y), std::uint16_t(x - start), 1});
    }
  }
  return runs;
}

std::uint32_t rows_per_request(std::uint32_t max_request_units, std::size_t shape_rects, std::uint32_t stride) {
  if (max_request_units <= 8) throw qz_base::Error("invalid X11 request bound");
  // Sets 32 bytes aside from the request. More than 8 units leaves at least 4 bytes, so the
  // subtraction can't wrap.
  const std::uint64_t room = std::uint64_t(max_request_units) * 4 - 32;
  if (8 * std::uint64_t(shape_rects) > room) throw qz_base::Error("wing shape exceeds X11 request bound");
  if (stride > room) throw qz_base::Error("wing scanline exceeds X11 request bound");
  // With 65535 units the room is 262108 bytes, which holds 407 rows of stride 644. A stride of 0
  // is divided as 1.
  return std::max<std::uint32_t>(1, std::uint32_t(room / std::max<std::uint32_t>(stride, 1)));
}

}  // namespace qz_stream::wing
