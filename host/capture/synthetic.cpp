#include "host/capture/synthetic.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qz_host::linux::capture {

SyntheticBgra::SyntheticBgra(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), picture_(std::size_t{width} * height * 4, 0) {}

std::span<const std::uint8_t> SyntheticBgra::next() {
  const std::uint64_t n = counter_++;
  if (width_ == 0 || height_ == 0) return picture_;
  const auto n8 = static_cast<std::uint8_t>(n);
  const std::uint32_t blue0 = static_cast<std::uint8_t>(2 * n8);
  // Whole pixels as little-endian words (B, G, R, A from the lowest byte). Along a row the
  // pattern repeats every 256 pixels, so each row computes one period and copies it on.
  static_assert(std::endian::native == std::endian::little);
  const std::uint32_t period = std::min<std::uint32_t>(width_, 256);
  for (std::uint32_t y = 0; y < height_; ++y) {
    std::uint8_t* row = picture_.data() + std::size_t{y} * width_ * 4;
    const std::uint32_t fixed = 0xFF000000u | std::uint32_t{static_cast<std::uint8_t>(n8 + y)} << 8;
    for (std::uint32_t x = 0; x < period; ++x) {
      const std::uint32_t px = fixed | ((x + y) & 0xFFu) << 16 | ((blue0 + x) & 0xFFu);
      std::memcpy(row + 4 * std::size_t{x}, &px, 4);
    }
    for (std::uint32_t x = period; x < width_; x += period) {
      std::memcpy(row + 4 * std::size_t{x}, row, 4 * std::size_t{std::min(period, width_ - x)});
    }
  }
  const std::uint64_t sx = std::max<std::int64_t>(std::int64_t{width_} - 64, 1);
  const std::uint64_t sy = std::max<std::int64_t>(std::int64_t{height_} - 64, 1);
  // 7N and 3N modulo the span, without overflowing for large N.
  const std::uint32_t left = static_cast<std::uint32_t>(((n % sx) * 7) % sx);
  const std::uint32_t top = static_cast<std::uint32_t>(((n % sy) * 3) % sy);
  const std::uint32_t right = std::min<std::uint32_t>(width_, left + 64);
  const std::uint32_t bottom = std::min<std::uint32_t>(height_, top + 64);
  for (std::uint32_t y = top; y < bottom; ++y) {
    std::uint8_t* row = picture_.data() + std::size_t{y} * width_ * 4;
    for (std::uint32_t x = left; x < right; ++x) {
      row[4 * x + 0] = row[4 * x + 1] = row[4 * x + 2] = 255;
    }
  }
  return picture_;
}

bool source_authority_matches(const Source& source, std::uint32_t width, std::uint32_t height) {
  if (const auto* live = std::get_if<std::unique_ptr<Capture>>(&source)) {
    if (!*live || (*live)->terminal_error()) return false;
    Sizes s = (*live)->sizes();
    return s.width == width && s.height == height;
  }
  const auto& synth = std::get<SyntheticBgra>(source);
  return synth.width() == width && synth.height() == height;
}

}  // namespace qz_host::linux::capture
