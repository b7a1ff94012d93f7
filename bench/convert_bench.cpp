// Colour conversion and scaling of captured BGRA frames, in ms per frame at 1080p and 4K, the
// portable loop beside the AVX2 path in the same run. Buffers are allocated once, outside the
// timed loop, as the encoders and the encode loop keep theirs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/colour.hpp"
#include "host/encode/scale_bgra.hpp"

namespace {

using qz_codec_colour::Isa;

struct Size {
  std::uint32_t w, h;
};
// state.range(0) indexes this table. The widths also matter to frame(), which picks its cache slot
// by testing for 1920, so a further size would need a slot of its own.
constexpr Size kSizes[] = {{1920, 1080}, {3840, 2160}};

// Returns the source picture for one size, filled on the first request and shared by later
// benchmarks. The fixed seed gives the portable and AVX2 runs identical bytes. Callers fetch it
// before their timed loop, because the first call for 4K generates 3840 * 2160 * 4 = 33,177,600
// random bytes.
const std::vector<std::uint8_t>& frame(Size s) {
  static std::vector<std::uint8_t> cache[2];
  auto& px = cache[s.w == 1920 ? 0 : 1];
  if (px.empty()) {
    px.resize(std::size_t{s.w} * s.h * 4);
    std::mt19937 rng(42);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  }
  return px;
}

Isa isa_arg(const benchmark::State& state) { return state.range(1) == 0 ? Isa::Portable : Isa::Avx2; }

// Callers must return at once on true, before allocating buffers or entering the timed loop. A
// portable run never skips, so a processor without AVX2 still yields half of the figures.
bool skip_without_avx2(benchmark::State& state) {
  if (isa_arg(state) == Isa::Avx2 && !qz_codec_colour::has_avx2()) {
    state.SkipWithError("no AVX2 on this processor");
    return true;
  }
  return false;
}

void set_label(benchmark::State& state, Size s) {
  state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h) + (isa_arg(state) == Isa::Avx2 ? " avx2" : " portable"));
}

void BM_BgraToI420(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  if (skip_without_avx2(state)) return;
  const auto& px = frame(s);
  const std::size_t n = std::size_t{s.w} * s.h;
  // Chroma is halved in both directions, so each plane holds a quarter of the luma count: at
  // 1080p, 2,073,600 bytes of Y and 518,400 each of U and V.
  std::vector<std::uint8_t> y(n), u(n / 4), v(n / 4);
  for (auto _ : state) {
    qz_codec_colour::bgra_to_i420(px, s.w, s.h, y, u, v, isa_arg(state));
    benchmark::DoNotOptimize(y.data());
  }
  set_label(state, s);
}

void BM_BgraToNv12(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  if (skip_without_avx2(state)) return;
  const auto& px = frame(s);
  // One buffer holds full-size luma followed by interleaved chroma at half that size, 3,110,400
  // bytes at 1080p.
  std::vector<std::uint8_t> out(std::size_t{s.w} * s.h * 3 / 2);
  for (auto _ : state) {
    qz_codec_colour::bgra_to_nv12(px, s.w, s.h, out, isa_arg(state));
    benchmark::DoNotOptimize(out.data());
  }
  set_label(state, s);
}

void BM_BgraToYuv444_8(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  if (skip_without_avx2(state)) return;
  const auto& px = frame(s);
  std::vector<std::uint8_t> out(std::size_t{s.w} * s.h * 3);
  for (auto _ : state) {
    qz_codec_colour::bgra_to_yuv444(px, false, out, isa_arg(state));
    benchmark::DoNotOptimize(out.data());
  }
  set_label(state, s);
}

void BM_BgraToYuv444_10(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  if (skip_without_avx2(state)) return;
  const auto& px = frame(s);
  // Three full-resolution samples per pixel at two bytes each, since ten bits do not fit in one;
  // the 8-bit case above needs half of this.
  std::vector<std::uint8_t> out(std::size_t{s.w} * s.h * 6);
  for (auto _ : state) {
    qz_codec_colour::bgra_to_yuv444(px, true, out, isa_arg(state));
    benchmark::DoNotOptimize(out.data());
  }
  set_label(state, s);
}

void BM_BgraToA2r10g10b10(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  if (skip_without_avx2(state)) return;
  const auto& px = frame(s);
  // Three 10-bit colours and 2 bits of alpha fill 32 bits, so the output is as large as the
  // source.
  std::vector<std::uint8_t> out(std::size_t{s.w} * s.h * 4);
  for (auto _ : state) {
    qz_codec_colour::bgra_to_a2r10g10b10(px, out, isa_arg(state));
    benchmark::DoNotOptimize(out.data());
  }
  set_label(state, s);
}

// Source 1080p or 4K; destinations: halving (the vector case), an integer box reduction and
// bilinear interpolation to a size off the integer ratios.
void BM_Scale(benchmark::State& state) {
  const Size s = kSizes[state.range(0)];
  if (skip_without_avx2(state)) return;
  struct Target {
    std::uint32_t w, h;
    const char* method;
  };
  // For 1080p these are 960x540, 640x360 and 1280x720. Both source sizes divide evenly by 3, so
  // the box case is an exact 3:1 reduction. The bilinear case multiplies before dividing, which
  // keeps 1920 * 2 / 3 at exactly 1280.
  const Target targets[] = {{s.w / 2, s.h / 2, "halve"}, {s.w / 3, s.h / 3, "box 3"}, {s.w * 2 / 3, s.h * 2 / 3, "bilinear"}};
  const Target t = targets[state.range(2)];
  const auto& px = frame(s);
  std::vector<std::uint8_t> dst;
  // dst starts empty, so one untimed call keeps its first growth out of the measurement.
  qz_stream::scale_bgra::scale_bgra_into(px, s.w, s.h, t.w, t.h, dst, isa_arg(state));
  for (auto _ : state) {
    qz_stream::scale_bgra::scale_bgra_into(px, s.w, s.h, t.w, t.h, dst, isa_arg(state));
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h) + " -> " + std::to_string(t.w) + "x" +
                 std::to_string(t.h) + " " + t.method + (isa_arg(state) == Isa::Avx2 ? " avx2" : " portable"));
}

// The argument order is a contract with the benchmark bodies: range(0) is the size and range(1)
// the instruction set. Each conversion gets four runs.
void conversions(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond);
  for (int size = 0; size < 2; ++size)
    for (int isa = 0; isa < 2; ++isa) b->Args({size, isa});
}

// The method goes last as range(2), although its loop is outside the isa loop; that nesting lists
// the portable and AVX2 runs of one scaling next to each other. Twelve runs in all.
void scalings(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond);
  for (int size = 0; size < 2; ++size)
    for (int method = 0; method < 3; ++method)
      for (int isa = 0; isa < 2; ++isa) b->Args({size, isa, method});
}

BENCHMARK(BM_BgraToI420)->Apply(conversions);
BENCHMARK(BM_BgraToNv12)->Apply(conversions);
BENCHMARK(BM_BgraToYuv444_8)->Apply(conversions);
BENCHMARK(BM_BgraToYuv444_10)->Apply(conversions);
BENCHMARK(BM_BgraToA2r10g10b10)->Apply(conversions);
BENCHMARK(BM_Scale)->Apply(scalings);

}  // namespace
