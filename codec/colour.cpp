/*
 * Converts BGRA pictures to I420, NV12, planar 4:4:4 (8 or 10 bits) and packed A2R10G10B10. The
 * public functions check sizes first, because the row and pixel loops below them work on raw
 * pointers without bounds checks. They then pick the AVX2 or the portable loop; an AVX2 loop takes
 * whole blocks and hands the remaining columns or pixels to its portable twin. Both must therefore
 * give identical bytes, or a seam would show where the block part ends, so a changed coefficient
 * or rounding has to change in both. The functions at the end wrap the converters with a
 * caller-owned scratch buffer.
 */
#include "codec/colour.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace qz_codec_colour {
namespace {

// Lets a single function use AVX2 while the rest of the file is built for the baseline CPU.
// Running such a function on a CPU without AVX2 is an illegal instruction, so calls go through
// use_avx2.
#define QZ_AVX2 __attribute__((target("avx2")))

// ---------------------------------------------------------------------------------------------
// Scalar formulas. The vector paths compute exactly these values; the portable paths are these
// loops (the compiler vectorises them where it can).

inline std::uint8_t y601(int r, int g, int b) { return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16); }
// The weights sum to zero, so any grey gives exactly 128. Pure blue gives (112 * 255) >> 8 = 111,
// hence 239; pure yellow gives -112, hence 16, so no clamp is needed.
inline std::uint8_t u601(int r, int g, int b) { return static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r) >> 8) + 128); }
inline std::uint8_t v601(int r, int g, int b) { return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128); }

// The weights sum to 220, and 128 rounds to nearest: white gives 56228 >> 8 = 219, plus 16 = 235.
inline std::uint8_t y709(int r, int g, int b) { return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16); }
// Stays signed and without the 128 offset, because four of these are summed before chroma709 adds
// the offset once.
inline int u709(int r, int g, int b) { return (113 * b - 87 * g - 26 * r + 128) >> 8; }
inline int v709(int r, int g, int b) { return (112 * r - 102 * g - 10 * b + 128) >> 8; }
// 512 is four times the 128 offset, so one shift both averages and centres. The clamp matters:
// four pure blue pixels sum to 4 * 113 = 452, and (452 + 512) >> 2 = 241, one above the limit.
inline std::uint8_t chroma709(int sum4) { return static_cast<std::uint8_t>(std::clamp((sum4 + 512) >> 2, 16, 240)); }

// 4:4:4 BT.709 coefficients (8-bit scale); the 10-bit ones are four times these.
constexpr int kY[3] = {11966, 40254, 4064};     // cR, cG, cB
// These weights sum to -1 rather than 0; for white that is a sum of -255, which rounds away in q8
// and q10, so greys still land on the middle value.
constexpr int kU[3] = {-6596, -22189, 28784};
constexpr int kV[3] = {28784, -26145, -2639};

// Luma peaks at 56284 * 255 = 14352420, so even the fourfold value in q10 fits easily in an int.
inline int sum444(const int (&c)[3], int r, int g, int b) { return c[0] * r + c[1] * g + c[2] * b; }
// Adding half of 65536 before the shift rounds to nearest, for negative sums too since the shift
// floors. White luma is 14385188 >> 16 = 219, plus 16 = 235.
inline std::uint8_t q8(int s, int offset) { return static_cast<std::uint8_t>(((s + 32768) >> 16) + offset); }
// The 10-bit sample sits in the top bits of a 16-bit word, the low six being zero. White luma is
// 876 + 64 = 940, stored as 940 << 6 = 60160.
inline std::uint16_t q10(int s, int offset) { return static_cast<std::uint16_t>((((4 * s + 32768) >> 16) + offset) << 6); }

// Repeats the top two bits at the bottom so the full range is reached: 255 becomes 1020 | 3 =
// 1023, 128 becomes 514 and 0 stays 0.
inline std::uint32_t ten(std::uint32_t c) { return (c << 2) | (c >> 6); }
inline std::uint32_t a2r10g10b10(const std::uint8_t* p) {
  // The top two bits make the pixel opaque; the source's alpha byte is not read.
  return 0xC000'0000u | (ten(p[2]) << 20) | (ten(p[1]) << 10) | ten(p[0]);
}

// Writing byte by byte fixes the order in memory and asks no alignment of the output pointer.
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// One row pair of I420 from column x0 (even) to w (even).
void i420_rows_portable(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                        std::uint8_t* u, std::uint8_t* v, std::uint32_t x0, std::uint32_t w) {
  // Each turn reads two columns of both rows, so an odd width would read and write one pixel too
  // far; check_420 rules that out.
  for (std::uint32_t x = x0; x < w; x += 2) {
    const std::uint8_t* a = s0 + x * 4;
    const std::uint8_t* b = s1 + x * 4;
    y0[x] = y601(a[2], a[1], a[0]);
    y0[x + 1] = y601(a[6], a[5], a[4]);
    y1[x] = y601(b[2], b[1], b[0]);
    y1[x + 1] = y601(b[6], b[5], b[4]);
    // The 2x2 block is averaged per channel first and converted afterwards, the reverse of the
    // NV12 loop. Swapping the order would change the rounding and break the match with the vector
    // path.
    const int bb = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
    const int gg = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
    const int rr = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
    u[x / 2] = u601(rr, gg, bb);
    v[x / 2] = v601(rr, gg, bb);
  }
}

void nv12_rows_portable(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                        std::uint8_t* uv, std::uint32_t x0, std::uint32_t w) {
  for (std::uint32_t x = x0; x < w; x += 2) {
    const std::uint8_t* a = s0 + x * 4;
    const std::uint8_t* b = s1 + x * 4;
    y0[x] = y709(a[2], a[1], a[0]);
    y0[x + 1] = y709(a[6], a[5], a[4]);
    y1[x] = y709(b[2], b[1], b[0]);
    y1[x + 1] = y709(b[6], b[5], b[4]);
    // Chroma is computed for the four pixels and then summed, so each term is rounded on its own,
    // as in nv12_rows_avx2.
    const int su = u709(a[2], a[1], a[0]) + u709(a[6], a[5], a[4]) + u709(b[2], b[1], b[0]) + u709(b[6], b[5], b[4]);
    const int sv = v709(a[2], a[1], a[0]) + v709(a[6], a[5], a[4]) + v709(b[2], b[1], b[0]) + v709(b[6], b[5], b[4]);
    // A pair of pixels shares one Cb, Cr byte pair, so the even column x is also the byte offset
    // of its Cb.
    uv[x] = chroma709(su);
    uv[x + 1] = chroma709(sv);
  }
}

// Converts pixels begin to n - 1, but n must be the whole picture's count, since the plane starts
// are derived from it. That lets the vector loop pass its stopping point as begin.
void yuv444_portable(const std::uint8_t* src, std::size_t begin, std::size_t n, bool ten_bit, std::uint8_t* out) {
  if (!ten_bit) {
    std::uint8_t* py = out;
    std::uint8_t* pu = out + n;
    std::uint8_t* pv = out + 2 * n;
    for (std::size_t i = begin; i < n; ++i) {
      const std::uint8_t* p = src + i * 4;
      const int r = p[2], g = p[1], b = p[0];
      py[i] = q8(sum444(kY, r, g, b), 16);
      pu[i] = q8(sum444(kU, r, g, b), 128);
      pv[i] = q8(sum444(kV, r, g, b), 128);
    }
  } else {
    std::uint8_t* py = out;
    // Samples take two bytes here, so the planes start at 2n and 4n.
    std::uint8_t* pu = out + 2 * n;
    std::uint8_t* pv = out + 4 * n;
    for (std::size_t i = begin; i < n; ++i) {
      const std::uint8_t* p = src + i * 4;
      const int r = p[2], g = p[1], b = p[0];
      store_le16(py + 2 * i, q10(sum444(kY, r, g, b), 64));
      store_le16(pu + 2 * i, q10(sum444(kU, r, g, b), 512));
      store_le16(pv + 2 * i, q10(sum444(kV, r, g, b), 512));
    }
  }
}

void a2r_portable(const std::uint8_t* src, std::size_t begin, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = begin; i < n; ++i) store_le32(out + 4 * i, a2r10g10b10(src + 4 * i));
}

// ---------------------------------------------------------------------------------------------
// AVX2 paths.
//
// Channel split: 16 BGRA pixels become three registers of u16 lanes (B, G, R) in the order
// [p0-3, p8-11 | p4-7, p12-15], the order _mm256_packus_epi32 leaves two 8-pixel loads in. Pairs
// of neighbouring pixels stay neighbours, which is all the chroma sums need; the results are put
// back in pixel order with one dword permutation before they are stored.

QZ_AVX2 inline void split16(const std::uint8_t* p, __m256i& b, __m256i& g, __m256i& r) {
  const __m256i m = _mm256_set1_epi32(0xFF);
  const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // The masked values are at most 255, so the pack's saturation never alters them.
  b = _mm256_packus_epi32(_mm256_and_si256(a0, m), _mm256_and_si256(a1, m));
  g = _mm256_packus_epi32(_mm256_and_si256(_mm256_srli_epi32(a0, 8), m), _mm256_and_si256(_mm256_srli_epi32(a1, 8), m));
  r = _mm256_packus_epi32(_mm256_and_si256(_mm256_srli_epi32(a0, 16), m), _mm256_and_si256(_mm256_srli_epi32(a1, 16), m));
}

// Dword order [0,4,1,5,2,6,3,7]: undoes the lane interleave of a pack of two packs.
QZ_AVX2 inline __m256i unzip_dwords(__m256i x) {
  return _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

QZ_AVX2 inline __m256i luma601(__m256i b, __m256i g, __m256i r) {
  // 66 R + 129 G + 25 B is at most 56100: exact in unsigned 16-bit lanes.
  __m256i s = _mm256_mullo_epi16(r, _mm256_set1_epi16(66));
  // 129 * 255 = 32895 already exceeds a signed lane, which is why the final shift has to be the
  // logical one.
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(g, _mm256_set1_epi16(129)));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(b, _mm256_set1_epi16(25)));
  return _mm256_add_epi16(_mm256_srli_epi16(s, 8), _mm256_set1_epi16(16));
}

QZ_AVX2 inline __m256i luma709(__m256i b, __m256i g, __m256i r) {
  // 47 R + 157 G + 16 B + 128 is at most 56228: exact in unsigned 16-bit lanes.
  __m256i s = _mm256_mullo_epi16(r, _mm256_set1_epi16(47));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(g, _mm256_set1_epi16(157)));
  s = _mm256_add_epi16(s, _mm256_slli_epi16(b, 4));
  s = _mm256_add_epi16(s, _mm256_set1_epi16(128));
  return _mm256_add_epi16(_mm256_srli_epi16(s, 8), _mm256_set1_epi16(16));
}

// Signed c0 R + c1 G + c2 B (+ add) >> 8: every result fits in int16, so the wrapping 16-bit
// arithmetic of the partial sums does not matter.
QZ_AVX2 inline __m256i dot16_sra8(__m256i b, __m256i g, __m256i r, short cr, short cg, short cb, short add) {
  // The registers arrive as B, G, R but the coefficients as R, G, B; mixing the two orders up
  // compiles and swaps colours.
  __m256i s = _mm256_mullo_epi16(r, _mm256_set1_epi16(cr));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(g, _mm256_set1_epi16(cg)));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(b, _mm256_set1_epi16(cb)));
  // The NV12 path passes 128 here to round like u709 and v709; the I420 path passes 0 because u601
  // and v601 truncate.
  s = _mm256_add_epi16(s, _mm256_set1_epi16(add));
  return _mm256_srai_epi16(s, 8);
}

// Sum of each pair of neighbouring u16/i16 lanes, as i32 lanes.
QZ_AVX2 inline __m256i pair_sums(__m256i x) { return _mm256_madd_epi16(x, _mm256_set1_epi16(1)); }

QZ_AVX2 void i420_rows_avx2(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                            std::uint8_t* u, std::uint8_t* v, std::uint32_t w) {
  std::uint32_t x = 0;
  const __m256i two = _mm256_set1_epi32(2);
  // Only whole blocks of 32 columns are stored, so nothing is written past the row. A width of
  // 1366 takes 42 turns, 1344 columns, and leaves 22 to the portable loop.
  for (; x + 32 <= w; x += 32) {
    __m256i avg_b[2], avg_g[2], avg_r[2];
    __m256i luma[2][2];
    for (int half = 0; half < 2; ++half) {
      __m256i b0, g0, r0, b1, g1, r1;
      split16(s0 + (x + 16 * half) * 4, b0, g0, r0);
      split16(s1 + (x + 16 * half) * 4, b1, g1, r1);
      luma[0][half] = luma601(b0, g0, r0);
      luma[1][half] = luma601(b1, g1, r1);
      // Two rows add up to at most 510 per lane and the pair to 1020, so nothing overflows; (1020
      // + 2) >> 2 = 255 matches the scalar mean.
      avg_b[half] = _mm256_srli_epi32(_mm256_add_epi32(pair_sums(_mm256_add_epi16(b0, b1)), two), 2);
      avg_g[half] = _mm256_srli_epi32(_mm256_add_epi32(pair_sums(_mm256_add_epi16(g0, g1)), two), 2);
      avg_r[half] = _mm256_srli_epi32(_mm256_add_epi32(pair_sums(_mm256_add_epi16(r0, r1)), two), 2);
    }
    // The pack leaves pixels 0-3, 8-11, 16-19, 24-27 in the low lane and the others in the high
    // one, so without the permutation groups of four would be out of place.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), unzip_dwords(_mm256_packus_epi16(luma[0][0], luma[0][1])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), unzip_dwords(_mm256_packus_epi16(luma[1][0], luma[1][1])));
    // Means of the 16 blocks, as i16 in pixel order.
    const __m256i mb = unzip_dwords(_mm256_packs_epi32(avg_b[0], avg_b[1]));
    const __m256i mg = unzip_dwords(_mm256_packs_epi32(avg_g[0], avg_g[1]));
    const __m256i mr = unzip_dwords(_mm256_packs_epi32(avg_r[0], avg_r[1]));
    // The dot product lies between -112 and 111, so adding 128 gives 16 to 239 and the unsigned
    // pack below cannot saturate.
    const __m256i cu = _mm256_add_epi16(dot16_sra8(mb, mg, mr, -38, -74, 112, 0), _mm256_set1_epi16(128));
    const __m256i cv = _mm256_add_epi16(dot16_sra8(mb, mg, mr, 112, -94, -18, 0), _mm256_set1_epi16(128));
    // [U0-7 V0-7 | U8-15 V8-15] -> [U0-15 | V0-15].
    const __m256i uv = _mm256_permute4x64_epi64(_mm256_packus_epi16(cu, cv), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  // Does nothing when the width is a multiple of 32, as x then equals w.
  i420_rows_portable(s0, s1, y0, y1, u, v, x, w);
}

QZ_AVX2 void nv12_rows_avx2(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                            std::uint8_t* uv, std::uint32_t w) {
  std::uint32_t x = 0;
  const __m256i k512 = _mm256_set1_epi32(512);
  for (; x + 32 <= w; x += 32) {
    __m256i sum_u[2], sum_v[2];
    __m256i luma[2][2];
    for (int half = 0; half < 2; ++half) {
      __m256i b0, g0, r0, b1, g1, r1;
      split16(s0 + (x + 16 * half) * 4, b0, g0, r0);
      split16(s1 + (x + 16 * half) * 4, b1, g1, r1);
      luma[0][half] = luma709(b0, g0, r0);
      luma[1][half] = luma709(b1, g1, r1);
      const __m256i u0 = dot16_sra8(b0, g0, r0, -26, -87, 113, 128);
      const __m256i u1 = dot16_sra8(b1, g1, r1, -26, -87, 113, 128);
      const __m256i v0 = dot16_sra8(b0, g0, r0, 112, -102, -10, 128);
      const __m256i v1 = dot16_sra8(b1, g1, r1, 112, -102, -10, 128);
      // The vector form of chroma709 without its clamp: the rows' signed values are added, then
      // neighbours, then the offset goes in before the division by four.
      sum_u[half] = _mm256_srai_epi32(_mm256_add_epi32(pair_sums(_mm256_add_epi16(u0, u1)), k512), 2);
      sum_v[half] = _mm256_srai_epi32(_mm256_add_epi32(pair_sums(_mm256_add_epi16(v0, v1)), k512), 2);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), unzip_dwords(_mm256_packus_epi16(luma[0][0], luma[0][1])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), unzip_dwords(_mm256_packus_epi16(luma[1][0], luma[1][1])));
    const __m256i lo = _mm256_set1_epi16(16);
    const __m256i hi = _mm256_set1_epi16(240);
    // Signed 16-bit comparisons suffice because the values lie close to the 8-bit range; the
    // result equals the scalar clamp.
    const __m256i cb = _mm256_min_epi16(_mm256_max_epi16(unzip_dwords(_mm256_packs_epi32(sum_u[0], sum_u[1])), lo), hi);
    const __m256i cr = _mm256_min_epi16(_mm256_max_epi16(unzip_dwords(_mm256_packs_epi32(sum_v[0], sum_v[1])), lo), hi);
    // Cr goes to the high byte of each lane, which little-endian memory puts after Cb. The clamp
    // to 240 keeps Cb out of that high byte.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), _mm256_or_si256(cb, _mm256_slli_epi16(cr, 8)));
  }
  nv12_rows_portable(s0, s1, y0, y1, uv, x, w);
}

// The 4:4:4 sums of 8 pixels as i32 lanes in pixel order, without any horizontal step: each
// pixel's 32-bit lane is spread into the u16 pairs (B, G) and (R, G); one madd of each with a
// coefficient pair and an add give cB B + cG G + cR R. Luma's green coefficient (40254) does not
// fit in i16, so it is split over both pairs; the chroma ones put all of green in the first.
struct Spread8 {
  __m256i bg, rg;
};

QZ_AVX2 inline Spread8 spread8(const std::uint8_t* p) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // An index of -1 writes a zero byte, which widens the channel to 16 bits. The shuffle works
  // within 128-bit lanes, so the pattern is given twice, and alpha (bytes 3, 7, 11, 15) is never
  // picked.
  const __m256i bg = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1,
                                      0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
  const __m256i rg = _mm256_setr_epi8(2, -1, 1, -1, 6, -1, 5, -1, 10, -1, 9, -1, 14, -1, 13, -1,
                                      2, -1, 1, -1, 6, -1, 5, -1, 10, -1, 9, -1, 14, -1, 13, -1);
  return {_mm256_shuffle_epi8(a, bg), _mm256_shuffle_epi8(a, rg)};
}

struct Coef444 {
  __m256i bg, rg;  // (cB, cG') and (cR, cG'') repeated
};

// Two i16 values repeated as (lo, hi) pairs.
QZ_AVX2 inline __m256i pair16(int lo, int hi) {
  // The mask stops a negative lo from spreading its sign bits over hi: -2639 is 0xFFFFF5B1 and
  // must contribute just 0xF5B1.
  return _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(hi) << 16) | (static_cast<std::uint32_t>(lo) & 0xFFFF)));
}

QZ_AVX2 inline Coef444 coef444(const int (&c)[3], bool split_green) {
  // For luma, 40254 becomes 20127 + 20127, both within i16. Taking g1 as the remainder keeps the
  // sum exact for odd values too; unsplit, g1 is 0 and the second pair adds no green.
  const int g0 = split_green ? c[1] / 2 : c[1];
  const int g1 = c[1] - g0;
  return {pair16(c[2], g0), pair16(c[0], g1)};
}

QZ_AVX2 inline __m256i dot444(const Spread8& s, const Coef444& k) {
  return _mm256_add_epi32(_mm256_madd_epi16(s.bg, k.bg), _mm256_madd_epi16(s.rg, k.rg));
}

// floor((S + 32768) / 65536) + offset == (S + 32768 + offset * 65536) >> 16.
QZ_AVX2 inline __m256i q8x8(__m256i s, __m256i bias) { return _mm256_srai_epi32(_mm256_add_epi32(s, bias), 16); }
// The bias holds both the rounding half and the offset, so it must be added after the scaling by
// four and before the shift by 16.
QZ_AVX2 inline __m256i q10x8(__m256i s, __m256i bias) {
  return _mm256_slli_epi32(_mm256_srai_epi32(_mm256_add_epi32(_mm256_slli_epi32(s, 2), bias), 16), 6);
}

QZ_AVX2 void yuv444_avx2(const std::uint8_t* src, std::size_t n, bool ten_bit, std::uint8_t* out) {
  std::size_t i = 0;
  const Coef444 k[3] = {coef444(kY, true), coef444(kU, false), coef444(kV, false)};
  if (!ten_bit) {
    // White luma: 14352420 + 32768 + 16 * 65536 = 15433764, and >> 16 gives 235, the same as q8
    // with offset 16.
    const __m256i bias[3] = {_mm256_set1_epi32(32768 + (16 << 16)), _mm256_set1_epi32(32768 + (128 << 16)),
                             _mm256_set1_epi32(32768 + (128 << 16))};
    for (; i + 32 <= n; i += 32) {
      const Spread8 s[4] = {spread8(src + i * 4), spread8(src + (i + 8) * 4), spread8(src + (i + 16) * 4),
                            spread8(src + (i + 24) * 4)};
      for (int plane = 0; plane < 3; ++plane) {
        const __m256i v0 = q8x8(dot444(s[0], k[plane]), bias[plane]);
        const __m256i v1 = q8x8(dot444(s[1], k[plane]), bias[plane]);
        const __m256i v2 = q8x8(dot444(s[2], k[plane]), bias[plane]);
        const __m256i v3 = q8x8(dot444(s[3], k[plane]), bias[plane]);
        // Two packs interleave the lanes; one dword permutation puts the pixels back in order.
        const __m256i bytes = unzip_dwords(_mm256_packus_epi16(_mm256_packs_epi32(v0, v1), _mm256_packs_epi32(v2, v3)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + plane * n + i), bytes);
      }
    }
  } else {
    const __m256i bias[3] = {_mm256_set1_epi32(32768 + (64 << 16)), _mm256_set1_epi32(32768 + (512 << 16)),
                             _mm256_set1_epi32(32768 + (512 << 16))};
    // Half the step of the 8-bit loop, because 16 two-byte samples already fill a 32-byte store.
    for (; i + 16 <= n; i += 16) {
      const Spread8 s[2] = {spread8(src + i * 4), spread8(src + (i + 8) * 4)};
      for (int plane = 0; plane < 3; ++plane) {
        const __m256i a = q10x8(dot444(s[0], k[plane]), bias[plane]);
        const __m256i b = q10x8(dot444(s[1], k[plane]), bias[plane]);
        // The unsigned pack is required: samples reach well above 32767 (white luma is 60160) and
        // a signed pack would cut them off. 0xD8 swaps the middle quadwords, putting a's eight
        // samples before b's.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
        // The plane and pixel offsets count samples, so the sum is doubled to get bytes.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * (plane * n + i)), words);
      }
    }
  }
  // n stays the full count so that the tail lands in the same three planes.
  yuv444_portable(src, i, n, ten_bit, out);
}

QZ_AVX2 void a2r_avx2(const std::uint8_t* src, std::size_t n, std::uint8_t* out) {
  std::size_t i = 0;
  const __m256i m = _mm256_set1_epi32(0xFF);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xC000'0000u));
  for (; i + 8 <= n; i += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
    const __m256i b = _mm256_and_si256(p, m);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(p, 8), m);
    const __m256i r = _mm256_and_si256(_mm256_srli_epi32(p, 16), m);
    // The same bit repetition as ten(), on eight pixels at once.
    const __m256i b10 = _mm256_or_si256(_mm256_slli_epi32(b, 2), _mm256_srli_epi32(b, 6));
    const __m256i g10 = _mm256_or_si256(_mm256_slli_epi32(g, 2), _mm256_srli_epi32(g, 6));
    const __m256i r10 = _mm256_or_si256(_mm256_slli_epi32(r, 2), _mm256_srli_epi32(r, 6));
    __m256i w = _mm256_or_si256(alpha, _mm256_slli_epi32(r10, 20));
    w = _mm256_or_si256(w, _mm256_or_si256(_mm256_slli_epi32(g10, 10), b10));
    // Pixels never leave their 32-bit lanes, so no reordering is needed, and the little-endian
    // store gives the byte order of store_le32.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), w);
  }
  a2r_portable(src, i, n, out);
}

// A request for AVX2 on a CPU without it quietly becomes the portable path.
bool use_avx2(Isa isa) { return isa == Isa::Avx2 && has_avx2(); }

void check_420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height, const char* what) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) {
    throw GeometryError(fmt::format("{} needs even, non-zero sizes, got {}x{}", what, width, height));
  }
  // Widened before multiplying: 32768x32768 needs 2^32 bytes, which would wrap to 0 in 32 bits and
  // let an empty buffer pass.
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (bgra.size() != expected) {
    throw GeometryError(fmt::format("BGRA picture is {} bytes, expected {} ({}x{}x4)", bgra.size(), expected, width, height));
  }
}

// Demands an exact size, not a minimum, since plane positions follow from the picture size.
void check_out(std::size_t got, std::uint64_t expected, const char* what) {
  if (got != expected) throw GeometryError(fmt::format("{} output is {} bytes, expected {}", what, got, expected));
}

}  // namespace

bool has_avx2() noexcept {
  // The CPU is asked once; initialisation of a function-local static is thread-safe, so concurrent
  // first calls are fine.
  static const bool cached = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return cached;
}

Isa best() noexcept { return has_avx2() ? Isa::Avx2 : Isa::Portable; }

void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v, Isa isa) {
  check_420(bgra, width, height, "I420");
  const std::uint64_t luma = std::uint64_t{width} * height;
  check_out(y.size(), luma, "I420 luma");
  // Both sizes are even by now, so the division is exact: 1920x1080 has 2073600 luma and 518400
  // samples per chroma plane.
  check_out(u.size(), luma / 4, "I420 Cb");
  check_out(v.size(), luma / 4, "I420 Cr");
  const bool vec = use_avx2(isa);
  const std::size_t stride = std::size_t{width} * 4;
  // Rows go in pairs sharing one chroma row; the even height guarantees that s0 + stride is a real
  // row.
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* s0 = bgra.data() + row * stride;
    std::uint8_t* y0 = y.data() + std::size_t{row} * width;
    std::uint8_t* pu = u.data() + std::size_t{row / 2} * (width / 2);
    std::uint8_t* pv = v.data() + std::size_t{row / 2} * (width / 2);
    if (vec) {
      i420_rows_avx2(s0, s0 + stride, y0, y0 + width, pu, pv, width);
    } else {
      i420_rows_portable(s0, s0 + stride, y0, y0 + width, pu, pv, 0, width);
    }
  }
}

void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out, Isa isa) {
  check_420(bgra, width, height, "NV12");
  const std::uint64_t luma = std::uint64_t{width} * height;
  // Luma plus half as much chroma: 1920x1080 needs 3110400 bytes.
  check_out(out.size(), luma * 3 / 2, "NV12");
  const bool vec = use_avx2(isa);
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* s0 = bgra.data() + row * stride;
    std::uint8_t* y0 = out.data() + std::size_t{row} * width;
    // A chroma row is as long as a luma row: half as many samples across, but two bytes for each
    // Cb, Cr pair.
    std::uint8_t* uv = out.data() + luma + std::size_t{row / 2} * width;
    if (vec) {
      nv12_rows_avx2(s0, s0 + stride, y0, y0 + width, uv, width);
    } else {
      nv12_rows_portable(s0, s0 + stride, y0, y0 + width, uv, 0, width);
    }
  }
}

void bgra_to_yuv444(std::span<const std::uint8_t> bgra, bool ten_bit, std::span<std::uint8_t> out, Isa isa) {
  // Without subsampling the picture's shape does not matter, so pixels are treated as one run; one
  // to three stray bytes at the end are ignored.
  const std::size_t n = bgra.size() / 4;
  check_out(out.size(), std::uint64_t{n} * (ten_bit ? 6 : 3), "YUV 4:4:4");
  // Comes after the size check, so an empty picture still requires an empty output.
  if (n == 0) return;
  if (use_avx2(isa)) {
    yuv444_avx2(bgra.data(), n, ten_bit, out.data());
  } else {
    yuv444_portable(bgra.data(), 0, n, ten_bit, out.data());
  }
}

void bgra_to_a2r10g10b10(std::span<const std::uint8_t> bgra, std::span<std::uint8_t> out, Isa isa) {
  const std::size_t n = bgra.size() / 4;
  check_out(out.size(), std::uint64_t{n} * 4, "A2R10G10B10");
  if (n == 0) return;
  if (use_avx2(isa)) {
    a2r_avx2(bgra.data(), n, out.data());
  } else {
    a2r_portable(bgra.data(), 0, n, out.data());
  }
}

}  // namespace qz_codec_colour

namespace qz_codec_nvenc {
namespace yuv444 {

std::span<const std::uint8_t> bgra8_to_yuv444(std::span<const std::uint8_t> bgra, bool ten_bit,
                                              std::vector<std::uint8_t>& scratch) {
  // Matches the size bgra_to_yuv444 demands, rounding down to whole pixels first. The returned
  // span points into scratch and dies with its next reallocation.
  scratch.resize(bgra.size() / 4 * (ten_bit ? 6 : 3));
  qz_codec_colour::bgra_to_yuv444(bgra, ten_bit, scratch);
  return scratch;
}

void convert_avx2(std::span<const std::uint8_t> bgra, bool ten_bit, std::span<std::uint8_t> out) {
  // Despite the fixed request, use_avx2 still decides, so this also works on a CPU without AVX2.
  qz_codec_colour::bgra_to_yuv444(bgra, ten_bit, out, qz_codec_colour::Isa::Avx2);
}

}  // namespace yuv444

std::span<const std::uint8_t> bgra8_to_a2r10g10b10(std::span<const std::uint8_t> bgra,
                                                   std::vector<std::uint8_t>& scratch) {
  // A 10-byte input has whole = 8: two pixels are converted, and the output keeps all 10 bytes.
  const std::size_t whole = bgra.size() / 4 * 4;
  scratch.resize(bgra.size());
  qz_codec_colour::bgra_to_a2r10g10b10(bgra, std::span<std::uint8_t>(scratch).first(whole));
  // A reused scratch may hold bytes of an earlier picture past the whole pixels; zeroing them
  // keeps the result dependent on this input alone.
  std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(whole), scratch.end(), std::uint8_t{0});
  return scratch;
}

}  // namespace qz_codec_nvenc
