// Turning a rendered wing image into the X server's pixel layout, and the shape rectangles that
// keep the wing's transparent parts from showing or taking clicks. Pure functions, so every
// visual and byte order the window can meet is checked without a server.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qz_stream::wing {

// The chosen visual and the server's pixmap format for its depth.
struct PixelLayout {
  std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
  std::uint32_t alpha_mask = 0;  // 0: an opaque visual (colours go over white)
  std::uint8_t depth = 0, bits_per_pixel = 0, scanline_pad = 0;
  bool little_endian = true;
};

struct Converted {
  std::vector<std::uint8_t> bytes;
  std::uint32_t stride = 0;  // bytes a row
};

// Checks the layout against the image ("invalid wing image extent", "unsupported X11 pixel
// layout", "overlapping X11 channel masks", "channel masks exceed X11 pixel width", "invalid wing
// pixel buffer") and converts premultiplied RGBA into it ("unsupported X11 color mask" for a
// mask that is not one run of at most 16 bits). Throws qz_base::Error.
Converted convert_pixels(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                         const PixelLayout& layout);

struct ShapeRect {
  std::int16_t x, y;
  std::uint16_t width, height;
  bool operator==(const ShapeRect&) const = default;
};

// One rectangle for each maximal run of pixels with alpha other than 0, row by row, left to right.
std::vector<ShapeRect> shape_runs(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// Rows a PutImage may carry under the server's maximum request length (4-byte units); the
// request bound checks of a present ("invalid X11 request bound", "wing shape exceeds X11
// request bound", "wing scanline exceeds X11 request bound") throw qz_base::Error.
std::uint32_t rows_per_request(std::uint32_t max_request_units, std::size_t shape_rects, std::uint32_t stride);

}  // namespace qz_stream::wing
