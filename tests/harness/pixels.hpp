// Frames for tests and benchmarks: a capture's pixel buffer holding a copy of given bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "host/capture/frame.hpp"

namespace qz_test {

inline qz_stream::capture_x11::PixelBuffer pixels_of(std::span<const std::uint8_t> bytes) {
  auto block = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::uint8_t* raw = block.get();
  if (!bytes.empty()) std::memcpy(raw, bytes.data(), bytes.size());
  return {std::shared_ptr<const std::uint8_t>(std::move(block), raw), bytes.size()};
}

}  // namespace qz_test
