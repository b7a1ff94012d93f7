// Software H.264 encode of a synthetic 1080p desktop at 12 Mbit/s: frames per second (and ms per
// frame) with one thread and with eight, one slice per picture as the host encodes, and with
// eight slices so that the library's threads can share a picture. The figure includes the BGRA
// to I420 conversion, as in the host.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "codec/openh264.hpp"
#include "codec/tests/desktop_picture.hpp"

namespace {

using qz_codec_openh264::Encoder;
using qz_codec_openh264::Tuning;

void BM_OpenH264Desktop1080p(benchmark::State& state) {
  constexpr std::uint32_t w = 1920, h = 1080;
  Tuning tuning;
  tuning.threads = static_cast<std::uint16_t>(state.range(0));
  tuning.slices = static_cast<std::uint16_t>(state.range(1));
  tuning.usage = state.range(2) == 0 ? Tuning::Usage::ScreenContentRealTime : Tuning::Usage::CameraRealTime;
  auto enc = Encoder::new_with_chroma_complexity(qz_codec_core::Codec::H264, qz_codec_core::Chroma::Yuv420_8, w, h,
                                                 60, 12'000'000, 1, tuning);
  // A moving window and a blinking cursor: 16 distinct frames, made before the clock runs.
  std::vector<std::vector<std::uint8_t>> frames(16);
  for (std::uint32_t i = 0; i < frames.size(); ++i) qz_codec_test::fill_desktop(frames[i], w, h, i);
  for (int i = 0; i < 3; ++i) enc.encode_bgra(frames[i], i == 0);  // the IDR and the first P frames

  std::size_t next = 3;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto out = enc.encode_bgra(frames[next++ % frames.size()], false);
    if (!out.empty()) bytes += out[0].data.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kbit_per_frame"] = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(state.iterations());
  state.SetLabel(std::string(state.range(2) == 0 ? "screen" : "camera") + " threads " + std::to_string(state.range(0)) +
                 " slices " + std::to_string(state.range(1)));
}

BENCHMARK(BM_OpenH264Desktop1080p)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Args({1, 1, 0})
    ->Args({8, 1, 0})
    ->Args({8, 8, 0})
    ->Args({1, 1, 1})
    ->Args({8, 1, 1})
    ->Args({8, 8, 1});

}  // namespace
