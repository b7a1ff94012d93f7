// Resizing of tightly packed BGRA frames for the encoders.
//
// The encode loop scales every captured frame whose encode size differs from the capture size
// (the scaling ladder), and the encoder probe scales its probe frame. The scaler picks the cheapest
// exact method for the ratio:
//   1. same size: a copy;
//   2. exact halving: per channel (a + b + c + d) >> 2 over each 2x2 block;
//   3. integer reduction in both directions: the truncated mean of each FX x FY block;
//   4. anything else: bilinear interpolation in 16.16 fixed point, pixel centres aligned and
//      clamped at the edges.
// All four channels are treated alike (alpha is scaled like the colours). Integer arithmetic only.
// Halving, box reduction and bilinear interpolation have AVX2 paths that give exactly the bytes
// of the portable code.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codec/colour.hpp"

namespace qz_stream::scale_bgra {

// Resizes `src` (src_w x src_h BGRA, exactly src_w * src_h * 4 bytes) to dst_w x dst_h into `dst`,
// whose length becomes exactly dst_w * dst_h * 4. It allocates only when `dst` (or the calling
// thread's scratch rows of the vector paths) must grow, so a caller that keeps the vector between
// frames allocates nothing in steady state.
//
// The sizes are the caller's invariant, not outside input: a zero size stops the program with
// "scale_bgra: zero dimension", a source of the wrong length with
// "scale_bgra: src length {} for {}x{}".
void scale_bgra_into(std::span<const std::uint8_t> src, std::uint32_t src_w, std::uint32_t src_h,
                     std::uint32_t dst_w, std::uint32_t dst_h, std::vector<std::uint8_t>& dst);

// The same with the code path chosen by the caller (benchmarks and the equality tests of the two
// paths); Avx2 falls back to the portable code on a processor without AVX2.
void scale_bgra_into(std::span<const std::uint8_t> src, std::uint32_t src_w, std::uint32_t src_h,
                     std::uint32_t dst_w, std::uint32_t dst_h, std::vector<std::uint8_t>& dst,
                     qz_codec_colour::Isa isa);

}  // namespace qz_stream::scale_bgra
