#include "host/encode/scale_bgra.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using qz_stream::scale_bgra::scale_bgra_into;

// A deterministic, non-separable pattern; the fixtures below were computed from it with an
// independent implementation of the scaler's formulas.
std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < 4; ++c) px.push_back(static_cast<std::uint8_t>((x * 37 + y * 91 + c * 53 + x * y * 7) & 0xFF));
  return px;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(ScaleBgra, EachMethodGivesTheExactBytes) {
  struct Case {
    const char* method;
    std::uint32_t sw, sh, dw, dh;
    const char* hex;
  };
  const Case cases[] = {
      {"box 3", 6, 6, 2, 2, "6a837f977c959171748c88848c886880"},
      {"box 3x2", 9, 6, 3, 3, "568b959f7a848e6e737e88686f79848e929d7c878b6b75808893727d808b6a7579838d6d"},
      {"bilinear reduce", 6, 4, 4, 3, "184d82ad52879cc78095ca2a9acf646494a97f947c91657a83588da26a9f74893b667aaf709bd065bbbb507a707085af"},
      {"bilinear enlarge", 3, 3, 7, 5,
       "00356a9f053a6fa4154a7fb4255a8fc4356a9fd4457aafe44a7fb4e924598ec32a5f94ba3b70a5a04c81b6855d929b966fa481a774a978ad5b"
       "90c5fa6196cbdc74a9de8187bcf1269acf9639ade23b4cb3e81d5292c7629798b8698fad8a7d78c25d926195727b766787648a588d5c91b6eb"
       "2055bdce275cd3763d72e91e53889134699e394a7fb41c5186bb"},
      {"bilinear mixed", 16, 9, 10, 7,
       "184d82ac558a9ecf7fa2d731aac9396a4e41768648728ec36495ca3a9dd22c4ec43444793c5781b690a48c9579a3547b6f5b908f719c6e94"
       "7084b95c9aa3728662895b8568669b867cb1537ec7965266517071a66996cb5cbb946e7f5e8c7fa185a4585791467b9a6a9f93c0a0b08963"
       "1e5388b678adaf4d7fb49d1ee73651864f84b96fb7d321566c5489be87bca526ef3e598e578cc177bfdb295e745c91c677ac62816ea396c4"
       "9b744e835a887b9e9dbc716f4867689d7caa3a6f8f457a8a6196b942d78c57766f78ad5b70966992786499856b95688ea351868f7589717a"
       "973d72987e7db26687386d9788bda553a5356a867eafe453a05489ac8bc02f605873a83985ba557f7f93c83380467b9ea1a0d5447a6da2bd"},
  };
  for (const auto& c : cases) {
    for (auto isa : {qz_codec_colour::Isa::Portable, qz_codec_colour::Isa::Avx2}) {
      SCOPED_TRACE(std::string(c.method) + (isa == qz_codec_colour::Isa::Avx2 ? " avx2" : " portable"));
      std::vector<std::uint8_t> dst;
      scale_bgra_into(pattern(c.sw, c.sh), c.sw, c.sh, c.dw, c.dh, dst, isa);
      EXPECT_EQ(dst, from_hex(c.hex));
    }
  }
}

// The vector box and bilinear paths against the portable code on noise and on the extreme byte
// values: widths with and without a scalar tail, reductions and enlargements, non-square ratios,
// box blocks on both sides of the vector path's 257-row limit, and a block area whose reciprocal
// rounds low.
TEST(ScaleBgra, VectorPathsMatchThePortableCode) {
  if (!qz_codec_colour::has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  const Case cases[] = {
      {9, 9, 3, 3},        {48, 30, 16, 10},   {51, 17, 17, 17},  {40, 514, 8, 2},   {12, 516, 4, 2},
      {1920, 1080, 640, 360}, {64, 36, 21, 12}, {33, 20, 17, 13},  {7, 5, 31, 23},    {1920, 1080, 1280, 720},
      {100, 3, 9, 1},      {3, 100, 1, 9},     {16, 16, 15, 15},  {1, 1, 9, 2},
      // 7 x 7 blocks: 255 x 49 times the double reciprocal of 49 falls just below 255, so the
      // quotient needs its integer correction on the all-255 fill.
      {63, 14, 9, 2},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    for (int fill = 0; fill < 3; ++fill) {
      std::vector<std::uint8_t> src(std::size_t{c.sw} * c.sh * 4);
      for (auto& b : src) b = fill == 0 ? static_cast<std::uint8_t>(rng()) : fill == 1 ? 255 : (rng() & 1) * 255;
      std::vector<std::uint8_t> portable, avx2;
      scale_bgra_into(src, c.sw, c.sh, c.dw, c.dh, portable, qz_codec_colour::Isa::Portable);
      scale_bgra_into(src, c.sw, c.sh, c.dw, c.dh, avx2, qz_codec_colour::Isa::Avx2);
      EXPECT_EQ(avx2, portable) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " fill " << fill;
    }
  }
}

TEST(ScaleBgra, SmallCasesByHand) {
  std::vector<std::uint8_t> dst;
  // 4x4 -> 2x2: each channel is the truncated mean of its block (1, 2, 2, 2 gives 1).
  std::vector<std::uint8_t> src(4 * 4 * 4, 2);
  for (int c = 0; c < 4; ++c) src[c] = 1;  // pixel (0, 0)
  scale_bgra_into(src, 4, 4, 2, 2, dst);
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));

  // 2x1 -> 4x1 with 0 and 255: the interior follows the weights, the ends are the clamped edges.
  scale_bgra_into(std::vector<std::uint8_t>{0, 0, 0, 0, 255, 255, 255, 255}, 2, 1, 4, 1, dst);
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{0, 0, 0, 0, 64, 64, 64, 64, 191, 191, 191, 191, 255, 255, 255, 255}));

  // 1x1 -> 3x3: every output pixel is the source pixel.
  scale_bgra_into(std::vector<std::uint8_t>{9, 80, 200, 7}, 1, 1, 3, 3, dst);
  ASSERT_EQ(dst.size(), 36u);
  for (std::size_t i = 0; i < dst.size(); i += 4) {
    EXPECT_EQ((std::vector<std::uint8_t>(dst.begin() + i, dst.begin() + i + 4)), (std::vector<std::uint8_t>{9, 80, 200, 7}));
  }
}

TEST(ScaleBgra, SameSizeCopiesAndTheLengthIsExact) {
  const auto src = pattern(5, 3);
  std::vector<std::uint8_t> dst(1000, 0xEE);  // longer than needed
  scale_bgra_into(src, 5, 3, 5, 3, dst);
  EXPECT_EQ(dst, src);
  scale_bgra_into(src, 5, 3, 2, 1, dst);
  EXPECT_EQ(dst.size(), 8u);
}

// Halving must equal the box rule with factor 2, on both code paths, for widths that leave a
// tail for the scalar loop; and the vector path must match the portable one.
TEST(ScaleBgra, HalvingPathsAgreeWithTheBoxRule) {
  std::mt19937 rng(3);
  for (std::uint32_t dw : {1u, 7u, 8u, 9u, 16u, 23u, 64u}) {
    const std::uint32_t dh = 3;
    std::vector<std::uint8_t> src(std::size_t{dw} * 2 * dh * 2 * 4);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    // The box rule by hand.
    std::vector<std::uint8_t> want(std::size_t{dw} * dh * 4);
    for (std::uint32_t y = 0; y < dh; ++y)
      for (std::uint32_t x = 0; x < dw; ++x)
        for (int c = 0; c < 4; ++c) {
          auto at = [&](std::uint32_t sx, std::uint32_t sy) { return src[(std::size_t{sy} * dw * 2 + sx) * 4 + c]; };
          want[(std::size_t{y} * dw + x) * 4 + c] =
              static_cast<std::uint8_t>((at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) >> 2);
        }
    for (auto isa : {qz_codec_colour::Isa::Portable, qz_codec_colour::Isa::Avx2}) {
      std::vector<std::uint8_t> dst;
      scale_bgra_into(src, dw * 2, dh * 2, dw, dh, dst, isa);
      EXPECT_EQ(dst, want) << "width " << dw << " isa " << static_cast<int>(isa);
    }
  }
}

TEST(ScaleBgra, SteadyStateDoesNotReallocate) {
  const auto src = pattern(64, 36);
  std::vector<std::uint8_t> dst;
  scale_bgra_into(src, 64, 36, 32, 18, dst);
  const auto* data = dst.data();
  for (auto [w, h] : {std::pair{32u, 18u}, {21u, 12u}, {16u, 9u}, {32u, 18u}}) {
    scale_bgra_into(src, 64, 36, w, h, dst);
    EXPECT_EQ(dst.data(), data);
  }
}

TEST(ScaleBgraDeath, BrokenPreconditionsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::uint8_t> dst;
  const std::vector<std::uint8_t> src(4 * 2 * 4);
  EXPECT_DEATH(scale_bgra_into(src, 4, 2, 0, 2, dst), "scale_bgra: zero dimension");
  EXPECT_DEATH(scale_bgra_into(src, 4, 3, 2, 2, dst), "scale_bgra: src length 32 for 4x3");
}

}  // namespace
