// The moving test picture a host sends when it runs without a screen capture, and the source the
// encode loop reads pictures from: a live capture or that picture.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "host/capture/source.hpp"

namespace qz_host::linux::capture {

// A diagonal colour drift with a white 64x64 square that moves (7, 3) pixels a frame.
class SyntheticBgra {
 public:
  SyntheticBgra(std::uint32_t width, std::uint32_t height);
  // Draws the next picture; the view stays valid until the next call.
  std::span<const std::uint8_t> next();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint64_t frames() const { return counter_; }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint64_t counter_ = 0;
  std::vector<std::uint8_t> picture_;
};

using Source = std::variant<std::unique_ptr<Capture>, SyntheticBgra>;

// A live capture matches while it has no terminal error and delivers (width, height); the
// synthetic picture when it has that size.
bool source_authority_matches(const Source& source, std::uint32_t width, std::uint32_t height);

}  // namespace qz_host::linux::capture
