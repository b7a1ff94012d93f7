#include "host/encode/scale_bgra.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"

namespace qz_stream::scale_bgra {
namespace {

using qz_codec_colour::Isa;

[[noreturn]] void die(const std::string& message) {
  qz_base::log::warn(message);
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

// Scratch rows of the vector paths, grown when a larger frame comes and then reused: steady
// state allocates nothing. One set per thread, since encode threads scale independently.
struct Scratch {
  std::vector<std::uint32_t> colsum;  // box: per source byte, the sum over the block's rows
  std::vector<std::uint32_t> i0, i1, w;  // bilinear: the horizontal taps of every column
  std::vector<std::uint16_t> w16;        // bilinear: each column's weight once per channel
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The vector box path keeps column sums in u16 while adding rows and divides in signed 32-bit
// lanes, so it takes blocks of at most 257 rows whose sums plus one area stay below 2^31; larger
// blocks use the portable code.
bool box_fits_vector(std::uint32_t fx, std::uint32_t fy) {
  return fy <= 257 && std::uint64_t{fx} * fy * 256 < (std::uint64_t{1} << 31);
}

// Per destination row: column sums of the fy source rows, 16 bytes at a time in u16 lanes, then
// per destination pixel the sum of its fx columns (four channels in one vector) and the truncated
// division by the area: a double-precision quotient corrected by one step in integers, which is
// exactly floor(sum / area), as the portable code computes it.
__attribute__((target("avx2"))) void box_avx2(const std::uint8_t* src, std::uint32_t sw, std::uint32_t dw,
                                               std::uint32_t dh, std::uint32_t fx, std::uint32_t fy,
                                               std::uint8_t* dst) {
  const std::size_t row_bytes = std::size_t{sw} * 4;
  std::vector<std::uint32_t>& colsum = scratch().colsum;
  if (colsum.size() < row_bytes) colsum.resize(row_bytes);
  const auto area = static_cast<std::int32_t>(fx * fy);
  const __m256d inv = _mm256_set1_pd(1.0 / static_cast<double>(area));
  const __m128i area4 = _mm_set1_epi32(area);
  const __m128i one4 = _mm_set1_epi32(1);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint8_t* base = src + std::size_t{y} * fy * row_bytes;
    std::size_t i = 0;
    for (; i + 16 <= row_bytes; i += 16) {
      __m256i acc = _mm256_setzero_si256();
      const std::uint8_t* p = base + i;
      for (std::uint32_t j = 0; j < fy; ++j, p += row_bytes) {
        acc = _mm256_add_epi16(acc, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(colsum.data() + i),
                          _mm256_cvtepu16_epi32(_mm256_castsi256_si128(acc)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(colsum.data() + i + 8),
                          _mm256_cvtepu16_epi32(_mm256_extracti128_si256(acc, 1)));
    }
    for (; i < row_bytes; ++i) {
      std::uint32_t sum = 0;
      for (std::uint32_t j = 0; j < fy; ++j) sum += base[j * row_bytes + i];
      colsum[i] = sum;
    }
    std::uint8_t* out = dst + std::size_t{y} * dw * 4;
    const std::uint32_t* cs = colsum.data();
    for (std::uint32_t x = 0; x < dw; ++x, cs += std::size_t{fx} * 4) {
      __m128i sum = _mm_setzero_si128();
      for (std::uint32_t k = 0; k < fx; ++k) {
        sum = _mm_add_epi32(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(cs + std::size_t{k} * 4)));
      }
      __m128i q = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtepi32_pd(sum), inv));
      const __m128i r = _mm_sub_epi32(sum, _mm_mullo_epi32(q, area4));
      q = _mm_add_epi32(q, _mm_and_si128(_mm_cmpgt_epi32(r, _mm_sub_epi32(area4, one4)), one4));
      q = _mm_sub_epi32(q, _mm_and_si128(_mm_cmplt_epi32(r, _mm_setzero_si128()), one4));
      const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(q, q), _mm_setzero_si128());
      const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
      std::memcpy(out + std::size_t{x} * 4, &v, 4);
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

// The left and right neighbours of eight columns of one row, from one 8-byte load each: the
// hardware gather is far slower on processors whose microcode guards it.
struct Neighbours {
  __m256i left, right;
};
__attribute__((target("avx2"), always_inline)) inline Neighbours neighbours8(const std::uint8_t* row,
                                                                             const std::uint32_t* col) {
  __m128i q[8];
  for (int k = 0; k < 8; ++k) q[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + std::size_t{col[k]} * 4));
  // [L0 R0 L1 R1 | L4 R4 L5 R5] and [L2 R2 L3 R3 | L6 R6 L7 R7]
  const __m256i a = _mm256_set_m128i(_mm_unpacklo_epi64(q[4], q[5]), _mm_unpacklo_epi64(q[0], q[1]));
  const __m256i b = _mm256_set_m128i(_mm_unpacklo_epi64(q[6], q[7]), _mm_unpacklo_epi64(q[2], q[3]));
  const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
  return {_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
          _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)))};
}

// lerp() in sixteen 16-bit lanes, exactly: with d = b - a and the 32-bit product d x w split
// into its high half h (signed) and low half l, (a x 65536 + d x w + 0x8000) >> 16 is
// a + h + (l >> 15). The signed high product is corrected for weights of 32768 and more, which
// the 16-bit multiply reads as negative; `wneg` is all ones in those lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i lerp16(__m256i a, __m256i b, __m256i w, __m256i wneg) {
  const __m256i d = _mm256_sub_epi16(b, a);
  const __m256i lo = _mm256_mullo_epi16(d, w);
  const __m256i hi = _mm256_add_epi16(_mm256_mulhi_epi16(d, w), _mm256_and_si256(d, wneg));
  return _mm256_add_epi16(_mm256_add_epi16(a, hi), _mm256_srli_epi16(lo, 15));
}

__attribute__((target("avx2"), always_inline)) inline __m128i half128(__m256i v, int h) {
  return h == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
}

// Eight destination pixels per step: the neighbours are loaded as whole BGRA words, widened to
// 16-bit channels (four pixels to a register), interpolated with the column weights repeated for
// each channel, and packed back. Columns whose right neighbour is clamped (the right edge) and
// the last few columns take the scalar formula.
__attribute__((target("avx2"))) void bilinear_avx2(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh,
                                                    std::uint32_t dw, std::uint32_t dh, std::uint8_t* dst) {
  const std::uint64_t gx = std::uint64_t{sw} * 65536 / dw;
  const std::uint64_t gy = std::uint64_t{sh} * 65536 / dh;
  const std::size_t src_stride = std::size_t{sw} * 4;
  Scratch& sc = scratch();
  if (sc.i0.size() < dw) {
    sc.i0.resize(dw);
    sc.i1.resize(dw);
    sc.w.resize(dw);
    sc.w16.resize(std::size_t{dw} * 4);
  }
  // Columns below `paired` have i1 == i0 + 1 (i0 never decreases along a row).
  std::uint32_t paired = 0;
  for (std::uint32_t x = 0; x < dw; ++x) {
    const Tap t = tap(x, gx, sw);
    sc.i0[x] = t.i0;
    sc.i1[x] = t.i1;
    sc.w[x] = t.w;
    for (int c = 0; c < 4; ++c) sc.w16[std::size_t{x} * 4 + c] = static_cast<std::uint16_t>(t.w);
    if (t.i1 == t.i0 + 1) paired = x + 1;
  }
  const __m256i zero = _mm256_setzero_si256();
  for (std::uint32_t y = 0; y < dh; ++y) {
    const Tap ty = tap(y, gy, sh);
    const std::uint8_t* row0 = src + std::size_t{ty.i0} * src_stride;
    const std::uint8_t* row1 = src + std::size_t{ty.i1} * src_stride;
    const __m256i wy = _mm256_set1_epi16(static_cast<short>(ty.w));
    const __m256i wy_neg = _mm256_cmpgt_epi16(zero, wy);
    std::uint8_t* o = dst + std::size_t{y} * dw * 4;
    std::uint32_t x = 0;
    for (; x + 8 <= paired; x += 8) {
      const Neighbours top_row = neighbours8(row0, sc.i0.data() + x);
      const Neighbours bottom_row = neighbours8(row1, sc.i0.data() + x);
      __m256i out[2];
      for (int h = 0; h < 2; ++h) {
        const __m256i wx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sc.w16.data() + std::size_t{x + 4 * h} * 4));
        const __m256i wx_neg = _mm256_cmpgt_epi16(zero, wx);
        const __m256i tl = _mm256_cvtepu8_epi16(half128(top_row.left, h));
        const __m256i tr = _mm256_cvtepu8_epi16(half128(top_row.right, h));
        const __m256i bl = _mm256_cvtepu8_epi16(half128(bottom_row.left, h));
        const __m256i br = _mm256_cvtepu8_epi16(half128(bottom_row.right, h));
        out[h] = lerp16(lerp16(tl, tr, wx, wx_neg), lerp16(bl, br, wx, wx_neg), wy, wy_neg);
      }
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(out[0], out[1]), 0xD8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + std::size_t{x} * 4), bytes);
    }
    for (; x < dw; ++x) {
      const std::uint8_t* p00 = row0 + std::size_t{sc.i0[x]} * 4;
      const std::uint8_t* p01 = row0 + std::size_t{sc.i1[x]} * 4;
      const std::uint8_t* p10 = row1 + std::size_t{sc.i0[x]} * 4;
      const std::uint8_t* p11 = row1 + std::size_t{sc.i1[x]} * 4;
      for (int c = 0; c < 4; ++c) {
        const std::uint32_t top = lerp(p00[c], p01[c], sc.w[x]);
        const std::uint32_t bottom = lerp(p10[c], p11[c], sc.w[x]);
        o[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>(lerp(top, bottom, ty.w));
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
  const bool vec = isa == Isa::Avx2 && qz_codec_colour::has_avx2();
  if (src_w == dst_w && src_h == dst_h) {
    std::memcpy(dst.data(), src.data(), src.size());
  } else if (src_w == 2 * std::uint64_t{dst_w} && src_h == 2 * std::uint64_t{dst_h}) {
    halve(src.data(), src_w, dst_w, dst_h, dst.data(), isa);
  } else if (src_w % dst_w == 0 && src_h % dst_h == 0 && dst_w <= src_w && dst_h <= src_h) {
    const std::uint32_t fx = src_w / dst_w, fy = src_h / dst_h;
    if (vec && box_fits_vector(fx, fy)) {
      box_avx2(src.data(), src_w, dst_w, dst_h, fx, fy, dst.data());
    } else {
      box(src.data(), src_w, dst_w, dst_h, fx, fy, dst.data());
    }
  } else if (vec) {
    bilinear_avx2(src.data(), src_w, src_h, dst_w, dst_h, dst.data());
  } else {
    bilinear(src.data(), src_w, src_h, dst_w, dst_h, dst.data());
  }
}

}  // namespace qz_stream::scale_bgra
