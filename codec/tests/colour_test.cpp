/*
 * Checks the BGRA conversions to I420, NV12, 4:4:4 and A2R10G10B10 against fixed values, and the
 * AVX2 path against the portable one. Most tests loop over paths(), which leaves AVX2 out on a
 * processor without it; the byte-for-byte comparison is skipped there. solid() gives inputs whose
 * results are easy to work out, noisy() repeatable pictures from a seed. Refused geometry and
 * reuse of the caller's scratch buffer are tested at the end.
 */
#include "codec/colour.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace {

using qz_codec_colour::Isa;

struct Rgb {
  std::uint8_t r, g, b;
};

// Bytes go in B, G, R, A order, so a conversion that swaps channels shows up in the red and blue
// cases.
std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, Rgb c, std::uint8_t alpha = 255) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.b;
    px[i + 1] = c.g;
    px[i + 2] = c.r;
    px[i + 3] = alpha;
  }
  return px;
}

// Random pictures with many saturated bytes, so both ends of every range are exercised.
std::vector<std::uint8_t> noisy(std::size_t bytes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(bytes);
  for (auto& b : px) {
    const auto r = rng();
    // The low two bits choose: 0 gives 0, 1 gives 255, and 2 or 3 take bits 8 to 15. About half of
    // the bytes therefore sit at an extreme.
    b = (r & 3) == 0 ? 0 : (r & 3) == 1 ? 255 : static_cast<std::uint8_t>(r >> 8);
  }
  return px;
}

// Built from single bytes, so the expected values hold on a machine of either byte order and at
// odd addresses.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::vector<Isa> paths() {
  std::vector<Isa> out{Isa::Portable};
  if (qz_codec_colour::has_avx2()) out.push_back(Isa::Avx2);
  return out;
}

// Solid colours through every format, on both paths (width 64 so the vector loop runs).
TEST(Colour, SolidColoursGiveTheMatrixValues) {
  struct Case {
    const char* name;
    Rgb c;
    // Each format has its own column because the results differ: blue has luma 40 in I420 but 32
    // in NV12, and green differs by one between NV12 and 8-bit 4:4:4.
    std::uint8_t i420[3];  // Y, U, V
    std::uint8_t nv12[3];
    std::uint8_t yuv8[3];
    std::uint16_t yuv10[3];  // 10-bit values before the shift
  };
  const Case cases[] = {
      {"black", {0, 0, 0}, {16, 128, 128}, {16, 128, 128}, {16, 128, 128}, {64, 512, 512}},
      {"white", {255, 255, 255}, {235, 128, 128}, {235, 128, 128}, {235, 128, 128}, {940, 512, 512}},
      {"blue", {0, 0, 255}, {40, 239, 110}, {32, 240, 118}, {32, 240, 118}, {127, 960, 471}},
      {"red", {255, 0, 0}, {81, 90, 239}, {63, 102, 240}, {63, 102, 240}, {250, 409, 960}},
      {"green", {0, 255, 0}, {144, 54, 34}, {172, 41, 26}, {173, 42, 26}, {691, 167, 105}},
      {"grey", {128, 128, 128}, {126, 128, 128}, {126, 128, 128}, {126, 128, 128}, {504, 512, 512}},
  };
  constexpr std::uint32_t w = 64, h = 4;
  constexpr std::size_t n = std::size_t{w} * h;
  for (const auto& c : cases) {
    const auto px = solid(w, h, c.c);
    for (Isa isa : paths()) {
      SCOPED_TRACE(testing::Message() << c.name << " isa " << static_cast<int>(isa));
      std::vector<std::uint8_t> y(n), u(n / 4), v(n / 4);
      qz_codec_colour::bgra_to_i420(px, w, h, y, u, v, isa);
      // The buffers start as zeros and no expected value is 0, so a loop that stops short of the
      // end of a plane is caught here.
      EXPECT_EQ(y[n - 1], c.i420[0]);
      EXPECT_EQ(u[n / 4 - 1], c.i420[1]);
      EXPECT_EQ(v[0], c.i420[2]);
      EXPECT_EQ(std::count(y.begin(), y.end(), c.i420[0]), static_cast<long>(n));

      // After n luma bytes come interleaved U, V pairs, one per 2x2 block. With n = 256 the buffer
      // has 384 bytes, and the last pair starts at 382.
      std::vector<std::uint8_t> nv12(n * 3 / 2);
      qz_codec_colour::bgra_to_nv12(px, w, h, nv12, isa);
      EXPECT_EQ(nv12[0], c.nv12[0]);
      EXPECT_EQ(nv12[n], c.nv12[1]);
      EXPECT_EQ(nv12[n + 1], c.nv12[2]);
      EXPECT_EQ(nv12[n * 3 / 2 - 2], c.nv12[1]);

      // Three full planes of n bytes in the order Y, U, V; offset 5 looks at the same pixel in
      // each.
      std::vector<std::uint8_t> p8(3 * n);
      qz_codec_colour::bgra_to_yuv444(px, false, p8, isa);
      EXPECT_EQ(p8[5], c.yuv8[0]);
      EXPECT_EQ(p8[n + 5], c.yuv8[1]);
      EXPECT_EQ(p8[2 * n + 5], c.yuv8[2]);

      std::vector<std::uint8_t> p10(6 * n);
      qz_codec_colour::bgra_to_yuv444(px, true, p10, isa);
      // Samples sit in the upper ten bits of a little-endian 16-bit word, hence the factor 64:
      // white luma 940 is stored as 60160. Each plane takes 2 * n bytes.
      EXPECT_EQ(le16(&p10[2 * 7]), c.yuv10[0] * 64);
      EXPECT_EQ(le16(&p10[2 * n + 2 * 7]), c.yuv10[1] * 64);
      EXPECT_EQ(le16(&p10[4 * n + 2 * (n - 1)]), c.yuv10[2] * 64);
    }
  }
}

// The chroma of a 2x2 block is taken from the block's four pixels as the formulas say: the I420
// path averages the colours first (rounding), the NV12 path sums per-pixel chroma (clamped).
TEST(Colour, MixedBlockChromaUsesAllFourPixels) {
  // Row 0: red, blue | red, red; row 1: green, white | red, blue. Two chroma blocks.
  const std::vector<std::uint8_t> px = {0, 0, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255,
                                        0, 255, 0, 255, 255, 255, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255};
  for (Isa isa : paths()) {
    std::vector<std::uint8_t> y(8), u(2), v(2);
    qz_codec_colour::bgra_to_i420(px, 4, 2, y, u, v, isa);
    // Luma stays per pixel. For chroma, each channel of block 0 sums to 510, and 510 / 4 = 127.5
    // rounds up to 128, where truncation would give 127. In block 1, 765 / 4 gives 191 and 255 / 4
    // gives 64.
    EXPECT_EQ(y, (std::vector<std::uint8_t>{81, 40, 81, 81, 144, 235, 81, 40}));
    // Block 0: the rounded means are R = G = B = 128, grey. Block 1: means R 191, G 0, B 64.
    EXPECT_EQ(u, (std::vector<std::uint8_t>{128, 127}));
    EXPECT_EQ(v, (std::vector<std::uint8_t>{128, 207}));

    std::vector<std::uint8_t> nv12(12);
    // Eight luma bytes come first, then one U, V pair per block. The 512 is 4 x 128, so the shift
    // averages and recentres at once: for v, (326 + 512) >> 2 = 209.
    qz_codec_colour::bgra_to_nv12(px, 4, 2, nv12, isa);
    // Block 1: u = 3 x -26 + 113 = 35 -> (35 + 512) >> 2 = 136; v = 3 x 112 - 10 -> 209.
    EXPECT_EQ(nv12, (std::vector<std::uint8_t>{63, 32, 63, 63, 172, 235, 63, 32, 128, 128, 136, 209}));
  }
}

// The vector path must give the same bytes as the portable loop for every size, including the
// widths whose tail the scalar code finishes.
TEST(Colour, VectorPathMatchesPortableByteForByte) {
  if (!qz_codec_colour::has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  struct Size {
    std::uint32_t w, h;
  };
  // Widths lie just below, on and just above 32 and 64. They are all even, because an odd width is
  // refused for I420.
  const Size sizes[] = {{2, 2}, {30, 2}, {32, 2}, {34, 4}, {62, 6}, {64, 2}, {66, 8}, {130, 10}, {318, 6}};
  std::uint32_t seed = 1;
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const std::size_t n = std::size_t{w} * h;
    const auto px = noisy(n * 4, seed++);

    std::vector<std::uint8_t> ya(n), ua(n / 4), va(n / 4), yb(n), ub(n / 4), vb(n / 4);
    qz_codec_colour::bgra_to_i420(px, w, h, ya, ua, va, Isa::Portable);
    qz_codec_colour::bgra_to_i420(px, w, h, yb, ub, vb, Isa::Avx2);
    EXPECT_EQ(ya, yb);
    EXPECT_EQ(ua, ub);
    EXPECT_EQ(va, vb);

    std::vector<std::uint8_t> na(n * 3 / 2), nb(n * 3 / 2);
    qz_codec_colour::bgra_to_nv12(px, w, h, na, Isa::Portable);
    qz_codec_colour::bgra_to_nv12(px, w, h, nb, Isa::Avx2);
    EXPECT_EQ(na, nb);
  }
  // 4:4:4 and A2R10G10B10 work on pixel counts: every count from 0 to 70 covers each tail.
  for (std::size_t count = 0; count <= 70; ++count) {
    SCOPED_TRACE(testing::Message() << count << " pixels");
    // Appends up to three stray bytes: 7 pixels become 31 bytes, while the outputs are sized for
    // whole pixels only. Count 0 also shows that empty input is accepted.
    const auto px = noisy(count * 4 + count % 4, seed++);  // a partial pixel is ignored
    for (bool ten : {false, true}) {
      // Three samples per pixel, of one byte each in 8-bit and two in 10-bit output.
      std::vector<std::uint8_t> a(count * (ten ? 6 : 3)), b(a.size());
      qz_codec_colour::bgra_to_yuv444(px, ten, a, Isa::Portable);
      qz_codec_colour::bgra_to_yuv444(px, ten, b, Isa::Avx2);
      EXPECT_EQ(a, b) << "10-bit " << ten;
    }
    std::vector<std::uint8_t> a(count * 4), b(count * 4);
    qz_codec_colour::bgra_to_a2r10g10b10(px, a, Isa::Portable);
    qz_codec_colour::bgra_to_a2r10g10b10(px, b, Isa::Avx2);
    EXPECT_EQ(a, b);
  }
}

TEST(Colour, AlphaIsNeverRead) {
  const auto base = noisy(64 * 2 * 4, 77);
  auto other = base;
  // No byte equals its own complement, so every alpha byte differs between the two pictures while
  // the colours stay the same.
  for (std::size_t i = 3; i < other.size(); i += 4) other[i] = static_cast<std::uint8_t>(~other[i]);
  for (Isa isa : paths()) {
    std::vector<std::uint8_t> a(64 * 2 * 3 / 2), b(a.size());
    qz_codec_colour::bgra_to_nv12(base, 64, 2, a, isa);
    qz_codec_colour::bgra_to_nv12(other, 64, 2, b, isa);
    EXPECT_EQ(a, b);
    std::vector<std::uint8_t> c(128 * 6), d(128 * 6);
    qz_codec_colour::bgra_to_yuv444(base, true, c, isa);
    qz_codec_colour::bgra_to_yuv444(other, true, d, isa);
    EXPECT_EQ(c, d);
    std::vector<std::uint8_t> e(128 * 4), f(128 * 4);
    qz_codec_colour::bgra_to_a2r10g10b10(base, e, isa);
    qz_codec_colour::bgra_to_a2r10g10b10(other, f, isa);
    EXPECT_EQ(e, f);
  }
}

TEST(Colour, A2r10g10b10RepeatsTopBitsAndSetsOpaqueAlpha) {
  struct Case {
    Rgb c;
    std::uint8_t alpha;
    std::uint32_t word;
  };
  // Red starts at bit 20, green at 10 and blue at 0, below two alpha bits that are always set.
  // Eight bits become ten by appending the top two again: 128 gives 128 * 4 + 2 = 0x202, 64 gives
  // 0x101, and 1 gives 4.
  const Case cases[] = {
      {{0, 0, 255}, 0, 0xC000'03FFu},            // blue, any alpha
      {{0, 0, 255}, 17, 0xC000'03FFu},
      {{255, 255, 255}, 0, 0xFFFF'FFFFu},        // white: every bit set
      {{0, 0, 0}, 255, 0xC000'0000u},
      {{128, 64, 1}, 0, 0xC000'0000u | (0x202u << 20) | (0x101u << 10) | 0x004u},
  };
  for (const auto& c : cases) {
    // Nine pixels make 36 bytes, so the word at offset 32 lies just past one 32-byte AVX2 register
    // and checks the tail.
    const auto px = solid(9, 1, c.c, c.alpha);
    for (Isa isa : paths()) {
      std::vector<std::uint8_t> out(36);
      qz_codec_colour::bgra_to_a2r10g10b10(px, out, isa);
      EXPECT_EQ(le32(&out[0]), c.word);
      EXPECT_EQ(le32(&out[32]), c.word);
    }
  }
}

TEST(Colour, BadGeometryIsRefusedBeforeAnyWrite) {
  std::vector<std::uint8_t> px(4 * 4 * 4, 9);
  // Filled with 1 so that a write before the refusal would show up in the counts at the end.
  std::vector<std::uint8_t> y(16, 1), u(4, 1), v(4, 1), nv(24, 1);
  struct Case {
    const char* name;
    // Wrapped in a function so that the call runs inside EXPECT_THROW and not while the table is
    // being built.
    std::function<void()> call;
  };
  // At 4x4 the source needs 64 bytes and gets 60, and luma needs 16 and gets 15. The 10-bit 4:4:4
  // output needs 16 * 6 = 96 bytes and gets 20.
  const Case cases[] = {
      {"odd width", [&] { qz_codec_colour::bgra_to_i420(std::span(px).first(3 * 4 * 4), 3, 4, std::span(y).first(12), std::span(u).first(2), std::span(v).first(2)); }},
      {"zero height", [&] { qz_codec_colour::bgra_to_nv12(std::span(px).first(0), 4, 0, std::span(nv).first(0)); }},
      {"short source", [&] { qz_codec_colour::bgra_to_nv12(std::span(px).first(60), 4, 4, nv); }},
      {"short luma", [&] { qz_codec_colour::bgra_to_i420(px, 4, 4, std::span(y).first(15), u, v); }},
      {"short 4:4:4 output", [&] { qz_codec_colour::bgra_to_yuv444(px, true, std::span(nv).first(20)); }},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.call(), qz_codec_colour::GeometryError) << c.name;
  }
  EXPECT_EQ(std::count(y.begin(), y.end(), 1), 16);
  EXPECT_EQ(std::count(nv.begin(), nv.end(), 1), 24);
}

TEST(Colour, NvencScratchIsSizedExactlyAndReused) {
  std::vector<std::uint8_t> scratch;
  // 10 bytes: two whole pixels and a partial one.
  const auto px = solid(2, 1, {255, 255, 255});
  std::vector<std::uint8_t> ten(px);
  ten.push_back(1);
  ten.push_back(2);
  // The partial pixel adds nothing: two white pixels give two bytes in each of three planes.
  auto out = qz_codec_nvenc::yuv444::bgra8_to_yuv444(ten, false, scratch);
  EXPECT_EQ(out.size(), 6u);
  EXPECT_EQ(scratch, (std::vector<std::uint8_t>{235, 235, 128, 128, 128, 128}));
  // The returned view must be empty even though scratch was filled by the call before.
  out = qz_codec_nvenc::yuv444::bgra8_to_yuv444({}, true, scratch);
  EXPECT_TRUE(out.empty());

  const auto frame = noisy(1920 * 4 * 4, 5);
  qz_codec_nvenc::yuv444::bgra8_to_yuv444(frame, true, scratch);
  // Taken after the first large call, which may still grow the buffer; the three repeats of the
  // same size must keep this address.
  const auto* data = scratch.data();
  for (int i = 0; i < 3; ++i) qz_codec_nvenc::yuv444::bgra8_to_yuv444(frame, true, scratch);
  EXPECT_EQ(scratch.data(), data) << "a steady stream must not reallocate";

  std::vector<std::uint8_t> packed;
  const auto words = qz_codec_nvenc::bgra8_to_a2r10g10b10(ten, packed);
  // Unlike the 4:4:4 output, the packed one keeps the full source length of 10 bytes. The second
  // white pixel is at offset 4, and the two bytes of the partial pixel come out as 0 instead of 1
  // and 2.
  ASSERT_EQ(words.size(), 10u);
  EXPECT_EQ(le32(&words[4]), 0xFFFF'FFFFu);
  EXPECT_EQ(words[8], 0);
  EXPECT_EQ(words[9], 0);
}

}  // namespace
