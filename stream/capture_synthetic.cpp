#include "stream/capture_synthetic.hpp"

#include <algorithm>

namespace qz_host::linux::capture {

SyntheticBgra::SyntheticBgra(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), picture_(std::size_t{width} * height * 4, 0) {}

std::span<const std::uint8_t> SyntheticBgra::next() {
  const std::uint64_t n = counter_++;
  if (width_ == 0 || height_ == 0) return picture_;
  const auto n8 = static_cast<std::uint8_t>(n);
  const auto blue0 = static_cast<std::uint8_t>(2 * n8);
  for (std::uint32_t y = 0; y < height_; ++y) {
    std::uint8_t* row = picture_.data() + std::size_t{y} * width_ * 4;
    const auto green = static_cast<std::uint8_t>(n8 + y);
    const auto y8 = static_cast<std::uint8_t>(y);
    for (std::uint32_t x = 0; x < width_; ++x) {
      const auto x8 = static_cast<std::uint8_t>(x);
      row[4 * x + 0] = static_cast<std::uint8_t>(blue0 + x8);
      row[4 * x + 1] = green;
      row[4 * x + 2] = static_cast<std::uint8_t>(x8 + y8);
      row[4 * x + 3] = 255;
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
