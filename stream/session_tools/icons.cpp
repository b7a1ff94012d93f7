/*
 * Serves a fixed table of embedded PNG icons by index, as names, raw bytes or decoded alpha masks.
 * A mask request runs from icon_mask through icon_png to decode_icon_mask, where cairo pulls the
 * bytes out of memory through read_png. Decoded masks stay in a process-wide cache behind one
 * mutex, so an icon is decoded on its first request and shared afterwards.
 */
#include "stream/session_tools/icons.hpp"

#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/error.hpp"

namespace qz_stream::session_icons {
namespace {

struct EmbeddedIcon {
  const char* name;
  const unsigned char* bytes;
  std::size_t size;
};

#include "session_icons.inc"

// Ties the included table to the public count, so the index checks below are enough to keep
// lookups inside it.
static_assert(sizeof kIcons / sizeof kIcons[0] == kIconCount);

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<Reader*>(closure);
  // The subtraction cannot wrap because at never passes the size. A request for more than is left
  // fails without copying anything.
  if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes.data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string_view icon_name(std::size_t index) { return index < kIconCount ? kIcons[index].name : ""; }

std::span<const std::uint8_t> icon_png(std::size_t index) {
  if (index >= kIconCount) return {};
  return {kIcons[index].bytes, kIcons[index].size};
}

IconMask decode_icon_mask(std::span<const std::uint8_t> png) {
  Reader reader{png};
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> s(
      cairo_image_surface_create_from_png_stream(read_png, &reader), cairo_surface_destroy);
  // Cairo reports failure through the status of the returned surface, so this comes before any use
  // of its size or pixels.
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) {
    throw qz_base::Error(fmt::format("icon is not a readable PNG: {}", cairo_status_to_string(cairo_surface_status(s.get()))));
  }
  const int w = cairo_image_surface_get_width(s.get()), h = cairo_image_surface_get_height(s.get());
  if (w != kIconSide || h != kIconSide) {
    throw qz_base::Error(fmt::format("icon is {} x {} pixels, not {} x {}", w, h, kIconSide, kIconSide));
  }
  const cairo_format_t format = cairo_image_surface_get_format(s.get());
  // Cairo requires a flush before its pixels are read directly.
  cairo_surface_flush(s.get());
  const unsigned char* data = cairo_image_surface_get_data(s.get());
  // Rows may be padded, so the source is stepped by stride while the mask is packed: x 3, y 2
  // lands at 2 * 64 + 3 = 131.
  const int stride = cairo_image_surface_get_stride(s.get());
  IconMask mask;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t a = 255;  // an image without alpha is wholly opaque
      if (format == CAIRO_FORMAT_ARGB32) {
        std::uint32_t px;
        std::memcpy(&px, data + y * stride + x * 4, 4);
        // ARGB32 is a native-endian 32-bit value with alpha in the top byte: 0x80402010 gives
        // 0x80, which is 128.
        a = static_cast<std::uint8_t>(px >> 24);
      } else if (format == CAIRO_FORMAT_A8) {
        a = data[y * stride + x];
      }
      mask.alpha[std::size_t(y) * w + x] = a;
    }
  }
  return mask;
}

const IconMask& icon_mask(std::size_t index) {
  static std::array<std::unique_ptr<IconMask>, kIconCount> cache;
  static std::mutex lock;
  // An index out of range gets icon 0 here, where icon_name and icon_png answer with something
  // empty.
  if (index >= kIconCount) index = 0;
  // Held through the decoding, so two threads cannot fill one slot. The returned reference
  // outlives the lock because a filled slot is never replaced.
  std::lock_guard hold(lock);
  if (!cache[index]) {
    try {
      cache[index] = std::make_unique<IconMask>(decode_icon_mask(icon_png(index)));
    } catch (const qz_base::Error&) {
      std::fputs("bundled session icon PNG must decode\n", stderr);
      std::abort();
    }
  }
  return *cache[index];
}

}  // namespace qz_stream::session_icons
