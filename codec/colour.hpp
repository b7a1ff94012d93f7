// BGRA to YCbCr colour conversion for the encoders.
//
// Captured frames are 8-bit BGRA (blue, green, red, alpha; rows packed without padding). Each
// encoder wants its own picture format:
//   - the software H.264 encoder: planar I420, BT.601 limited range;
//   - the VA-API encoders: NV12 (a luma plane, then interleaved Cb/Cr), BT.709 limited range;
//   - NVENC's 4:4:4 inputs: planar YCbCr 4:4:4, 8-bit or 10-bit, BT.709 limited range;
//   - NVENC's 4:2:0 10-bit input: packed A2R10G10B10 (NVENC converts that one itself).
//
// Every routine has a portable path and an AVX2 path. The AVX2 code is compiled with a
// per-function target attribute and picked at run time, so the build runs on any x86-64; both
// paths use the same integer arithmetic and give identical bytes for every input. Alpha is never
// read. None of these routines allocates: the caller owns the output and keeps it between frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace qz_codec_colour {

// Which code path runs. `best()` is AVX2 when the processor has it, else the portable loop.
enum class Isa : std::uint8_t { Portable, Avx2 };

// True when this processor runs AVX2 code (asked once, then cached for the process).
bool has_avx2() noexcept;
Isa best() noexcept;

// A conversion got a picture whose size or buffers do not fit together.
class GeometryError : public qz_base::ErrorType<GeometryError> {
 public:
  using ErrorType::ErrorType;
};

// BGRA (width x height, even sizes) to planar I420 with the BT.601 limited-range integer matrix:
//   Y = ((66 R + 129 G + 25 B) >> 8) + 16 per pixel;
//   per 2x2 block, with R, G, B the rounded means ((a + b + c + d + 2) >> 2) of its four pixels,
//   U = ((112 B - 74 G - 38 R) >> 8) + 128 and V = ((112 R - 94 G - 18 B) >> 8) + 128.
// `y` holds width*height bytes, `u` and `v` (width/2)*(height/2) each; rows are packed.
// Throws GeometryError for odd or zero sizes or buffers of the wrong length.
void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v,
                  Isa isa = best());

// BGRA (width x height, even sizes) to NV12 with the BT.709 limited-range integer matrix:
//   Y = ((47 R + 157 G + 16 B + 128) >> 8) + 16 per pixel;
//   per pixel u = (113 B - 87 G - 26 R + 128) >> 8 and v = (112 R - 102 G - 10 B + 128) >> 8;
//   per 2x2 block Cb = clamp((sum of its four u + 512) >> 2, 16, 240), Cr likewise from v.
// `out` holds width*height luma bytes, then height/2 rows of width bytes of Cb, Cr pairs.
void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out, Isa isa = best());

// BGRA to planar YCbCr 4:4:4, BT.709 limited range, 16 fraction bits:
//   value = ((cR R + cG G + cB B + 32768) >> 16) + offset.
// The pixel count is bgra.size() / 4 (a 1-3 byte remainder is ignored). 8-bit: `out` holds 3n
// bytes (Y, then U, then V planes). 10-bit: 6n bytes, one little-endian u16 per sample holding
// the 10-bit value in its top bits (value << 6).
void bgra_to_yuv444(std::span<const std::uint8_t> bgra, bool ten_bit, std::span<std::uint8_t> out,
                    Isa isa = best());

// BGRA to packed A2R10G10B10 words (little-endian u32 per pixel, alpha always 3); each 10-bit
// channel is the 8-bit value with its two top bits repeated below it (c * 4 + c / 64).
// `out` holds 4n bytes for n = bgra.size() / 4.
void bgra_to_a2r10g10b10(std::span<const std::uint8_t> bgra, std::span<std::uint8_t> out,
                         Isa isa = best());

}  // namespace qz_codec_colour

// The entry points of the NVENC encoder's input conversion, by the names that encoder uses. They
// resize the encoder's scratch buffer (allocating only while it grows) and convert into it.
namespace qz_codec_nvenc {
namespace yuv444 {

// Resizes `scratch` to exactly 3n (8-bit) or 6n (10-bit) bytes and converts; returns its bytes
// (Y at offset 0, U at n or 2n, V at 2n or 4n).
std::span<const std::uint8_t> bgra8_to_yuv444(std::span<const std::uint8_t> bgra, bool ten_bit,
                                              std::vector<std::uint8_t>& scratch);

// The vector form; call it only when qz_codec_colour::has_avx2() is true. `out` holds 3n or 6n bytes.
void convert_avx2(std::span<const std::uint8_t> bgra, bool ten_bit, std::span<std::uint8_t> out);

}  // namespace yuv444

// Resizes `scratch` to the source's byte length and converts every whole pixel; the bytes of a
// trailing partial pixel are left zero.
std::span<const std::uint8_t> bgra8_to_a2r10g10b10(std::span<const std::uint8_t> bgra,
                                                   std::vector<std::uint8_t>& scratch);

}  // namespace qz_codec_nvenc
