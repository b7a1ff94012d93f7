#include "stream/scale_bgra.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

namespace qz_stream::scale_bgra {
namespace {

using qz_codec_colour::Isa;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

void halve_rows_portable(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* out, std::uint32_t x0,
                         std::uint32_t dw) {
  for (std::uint32_t x = x0; x < dw; ++x) {
    const std::uint8_t* a = r0 + std::size_t{x} * 8;
    const std::uint8_t* b = r1 + std::size_t{x} * 8;
    std::uint8_t* o = out + std::size_t{x} * 4;
    for (int c = 0; c < 4; ++c) {
      o[c] = static_cast<std::uint8_t>((a[c] + a[c + 4] + b[c] + b[c + 4]) >> 2);
    }
  }
}

// Eight destination pixels per step. In each 4-pixel lane the bytes are regrouped so that the
// same channel of two neighbouring pixels sits side by side; maddubs with ones adds those pairs
// into u16 sums; the two rows are added, shifted and packed back to bytes.
__attribute__((target("avx2"))) void halve_rows_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                                      std::uint8_t* out, std::uint32_t dw) {
  std::uint32_t x = 0;
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                         0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  for (; x + 8 <= dw; x += 8) {
    __m256i half[2];
    for (int h = 0; h < 2; ++h) {
      const std::size_t off = (std::size_t{x} * 2 + 8 * h) * 4;
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + off));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + off));
      // u16 channel sums of each horizontal pair: [d0 d1 | d2 d3] per row.
      const __m256i sa = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pairs), ones);
      const __m256i sb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pairs), ones);
      half[h] = _mm256_srli_epi16(_mm256_add_epi16(sa, sb), 2);
    }
    // [d0 d1 d4 d5 | d2 d3 d6 d7] -> d0..d7.
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(half[0], half[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{x} * 4), bytes);
  }
  halve_rows_portable(r0, r1, out, x, dw);
}

void halve(const std::uint8_t* src, std::uint32_t sw, std::uint32_t dw, std::uint32_t dh, std::uint8_t* dst, Isa isa) {
  const bool vec = isa == Isa::Avx2 && qz_codec_colour::has_avx2();
  const std::size_t src_stride = std::size_t{sw} * 4;
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint8_t* r0 = src + std::size_t{2 * y} * src_stride;
    std::uint8_t* out = dst + std::size_t{y} * dw * 4;
    if (vec) {
      halve_rows_avx2(r0, r0 + src_stride, out, dw);
    } else {
      halve_rows_portable(r0, r0 + src_stride, out, 0, dw);
    }
  }
}

void box(const std::uint8_t* src, std::uint32_t sw, std::uint32_t dw, std::uint32_t dh, std::uint32_t fx,
         std::uint32_t fy, std::uint8_t* dst) {
  // 64-bit sums: a 32-bit sum overflows once a block holds more than 2^24 pixels (a large
  // frame reduced to a few pixels), which would corrupt the mean.
  const std::uint64_t area = std::uint64_t{fx} * fy;
  const std::size_t src_stride = std::size_t{sw} * 4;
  for (std::uint32_t y = 0; y < dh; ++y) {
    for (std::uint32_t x = 0; x < dw; ++x) {
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t j = 0; j < fy; ++j) {
        const std::uint8_t* p = src + (std::size_t{y} * fy + j) * src_stride + std::size_t{x} * fx * 4;
        for (std::uint32_t i = 0; i < fx; ++i, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          sum[3] += p[3];
        }
      }
      std::uint8_t* o = dst + (std::size_t{y} * dw + x) * 4;
      for (int c = 0; c < 4; ++c) o[c] = static_cast<std::uint8_t>(sum[c] / area);
    }
  }
}

struct Tap {
  std::uint32_t i0, i1;
  std::uint32_t w;  // weight of i1, 0..65535
};

// Position of destination index `d` for step `g` (16.16): pixel centres, clamped at the start.
inline Tap tap(std::uint64_t d, std::uint64_t g, std::uint32_t size) {
  std::uint64_t t = d * g + (g >> 1);
  t = t < 0x8000 ? 0 : t - 0x8000;
  const std::uint32_t i0 = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - 1, t >> 16));
  const std::uint32_t i1 = std::min(size - 1, i0 + 1);
  return Tap{i0, i1, static_cast<std::uint32_t>(t & 0xFFFF)};
}

inline std::uint32_t lerp(std::uint32_t a, std::uint32_t b, std::uint32_t w) {
  return (a * (65536 - w) + b * w + 0x8000) >> 16;
}

void bilinear(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh,
              std::uint8_t* dst) {
  const std::uint64_t gx = std::uint64_t{sw} * 65536 / dw;
  const std::uint64_t gy = std::uint64_t{sh} * 65536 / dh;
  const std::size_t src_stride = std::size_t{sw} * 4;
  for (std::uint32_t y = 0; y < dh; ++y) {
    const Tap ty = tap(y, gy, sh);
    const std::uint8_t* row0 = src + std::size_t{ty.i0} * src_stride;
    const std::uint8_t* row1 = src + std::size_t{ty.i1} * src_stride;
    std::uint8_t* o = dst + std::size_t{y} * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x, o += 4) {
      const Tap tx = tap(x, gx, sw);
      const std::uint8_t* p00 = row0 + std::size_t{tx.i0} * 4;
      const std::uint8_t* p01 = row0 + std::size_t{tx.i1} * 4;
      const std::uint8_t* p10 = row1 + std::size_t{tx.i0} * 4;
      const std::uint8_t* p11 = row1 + std::size_t{tx.i1} * 4;
      for (int c = 0; c < 4; ++c) {
        const std::uint32_t top = lerp(p00[c], p01[c], tx.w);
        const std::uint32_t bottom = lerp(p10[c], p11[c], tx.w);
        o[c] = static_cast<std::uint8_t>(lerp(top, bottom, ty.w));
      }
    }
  }
}

}  // namespace

void scale_bgra_into(std::span<const std::uint8_t> src, std::uint32_t src_w, std::uint32_t src_h,
                     std::uint32_t dst_w, std::uint32_t dst_h, std::vector<std::uint8_t>& dst) {
  scale_bgra_into(src, src_w, src_h, dst_w, dst_h, dst, qz_codec_colour::best());
}

void scale_bgra_into(std::span<const std::uint8_t> src, std::uint32_t src_w, std::uint32_t src_h,
                     std::uint32_t dst_w, std::uint32_t dst_h, std::vector<std::uint8_t>& dst, Isa isa) {
  if (src_w == 0 || src_h == 0 || dst_w == 0 || dst_h == 0) die("scale_bgra: zero dimension");
  const std::uint64_t src_len = std::uint64_t{src_w} * src_h * 4;
  if (src.size() != src_len) die(fmt::format("scale_bgra: src length {} for {}x{}", src.size(), src_w, src_h));

  dst.resize(std::size_t{dst_w} * dst_h * 4);
  if (src_w == dst_w && src_h == dst_h) {
    std::memcpy(dst.data(), src.data(), src.size());
  } else if (src_w == 2 * std::uint64_t{dst_w} && src_h == 2 * std::uint64_t{dst_h}) {
    halve(src.data(), src_w, dst_w, dst_h, dst.data(), isa);
  } else if (src_w % dst_w == 0 && src_h % dst_h == 0 && dst_w <= src_w && dst_h <= src_h) {
    box(src.data(), src_w, dst_w, dst_h, src_w / dst_w, src_h / dst_h, dst.data());
  } else {
    bilinear(src.data(), src_w, src_h, dst_w, dst_h, dst.data());
  }
}

}  // namespace qz_stream::scale_bgra
