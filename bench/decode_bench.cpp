// Viewer decode figures: milliseconds per 1080p picture for H.264 (OpenH264 beside FFmpeg's
// H.264 decoder) and HEVC (FFmpeg software), and the decode lane's added latency from submit to
// mailbox beside a bare decode of the same pictures in the same run.
//
// The streams are made at start with the ffmpeg command line (libx264, libx265), 1920 x 1080,
// 30 pictures of a moving test pattern, no B pictures.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "codec/annexb.hpp"
#include "codec/ffmpeg.hpp"
#include "codec/openh264_decode.hpp"
#include "codec/tests/stream_fixture.hpp"
#include "proto/frame_payload.hpp"
#include "client/decode/mailbox.hpp"
#include "client/decode/lane.hpp"

namespace {

using qz_codec_core::Chroma;
using qz_codec_core::Codec;
using Clock = std::chrono::steady_clock;

const qz_codec_test::Fixture* fixture(Codec codec) {
  static std::map<Codec, std::optional<qz_codec_test::Fixture>> cache;
  auto it = cache.find(codec);
  if (it == cache.end()) {
    it = cache.emplace(codec, qz_codec_test::make_fixture({codec, Chroma::Yuv420_8, 1920, 1080, 30, "testsrc2"})).first;
  }
  return it->second ? &*it->second : nullptr;
}

void per_frame(benchmark::State& state, std::size_t frames) {
  state.counters["ms_per_frame"] =
      benchmark::Counter(static_cast<double>(frames) / 1000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}

void BM_OpenH264_1080p(benchmark::State& state) {
  const auto* fx = fixture(Codec::H264);
  if (fx == nullptr) return state.SkipWithError("the ffmpeg command line cannot make the stream");
  for (auto _ : state) {
    qz_codec_openh264::Decoder dec(fx->config);
    for (const auto& au : fx->access_units) benchmark::DoNotOptimize(dec.decode(au));
  }
  per_frame(state, fx->access_units.size());
}
BENCHMARK(BM_OpenH264_1080p)->Unit(benchmark::kMillisecond);

// FFmpeg's H.264 decoder on the same stream, set up as the viewer sets up its HEVC decoder.
void BM_FfmpegH264_1080p(benchmark::State& state) {
  const auto* fx = fixture(Codec::H264);
  if (fx == nullptr) return state.SkipWithError("the ffmpeg command line cannot make the stream");
  std::vector<qz_codec_core::Bytes> packets;
  for (std::size_t i = 0; i < fx->access_units.size(); ++i) {
    qz_codec_core::Bytes b;
    if (i == 0) qz_codec_core::config_to_annexb(fx->config, b);
    qz_codec_core::avcc_to_annexb(fx->access_units[i], 4, b);
    packets.push_back(std::move(b));
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags = AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    for (auto& p : packets) {
      av_new_packet(pkt, static_cast<int>(p.size()));
      std::copy(p.begin(), p.end(), pkt->data);
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
    }
    avcodec_free_context(&ctx);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  per_frame(state, packets.size());
}
BENCHMARK(BM_FfmpegH264_1080p)->Unit(benchmark::kMillisecond);

void BM_FfmpegHevc_1080p(benchmark::State& state) {
  const auto* fx = fixture(Codec::Hevc);
  if (fx == nullptr) return state.SkipWithError("the ffmpeg command line cannot make the stream");
  for (auto _ : state) {
    auto dec = qz_codec_ffmpeg::native::Decoder::create(fx->config);
    for (const auto& au : fx->access_units) benchmark::DoNotOptimize(dec.decode(au));
  }
  per_frame(state, fx->access_units.size());
}
BENCHMARK(BM_FfmpegHevc_1080p)->Unit(benchmark::kMillisecond);

// Every picture goes through admit, dispatch, the decoder thread, retire and the mailbox; the
// time from admit to the mailbox holding the picture, less the decode time the decoder thread
// measured for it, is what the lane adds. The bare decode of the same stream runs alongside.
void lane_latency(benchmark::State& state, Codec codec) {
  const auto* fx = fixture(codec);
  if (fx == nullptr) return state.SkipWithError("the ffmpeg command line cannot make the stream");
  namespace ld = qz_client::linux::linux_decode;
  const ld::Identity id{1, 0, 0, ld::Phase::Pending};
  std::vector<double> added_us, total_us, bare_us;
  std::uint64_t frame_id = 1;
  for (auto _ : state) {
    auto lane = ld::Lane<>::start("software", false);
    auto [tx, rx] = qz_client::decoded_mailbox::channel<qz_client::linux::FrameMsg>();
    for (std::size_t i = 0; i < fx->access_units.size(); ++i) {
      std::optional<qz_proto::frame_payload::ConfigBytes> cfg;
      if (i == 0) {
        cfg = qz_proto::frame_payload::ConfigBytes{fx->config.vps, fx->config.sps, fx->config.pps,
                                                   qz_codec_core::code(codec), 0, 4};
      }
      qz_proto::assembler::Frame f;
      f.id = frame_id++;
      f.data = qz_proto::frame_payload::encode(fx->keyframes[i] ? 1 : 0, cfg, fx->access_units[i]);
      const auto t0 = Clock::now();
      lane->admit(std::move(f), id);
      lane->dispatch();
      auto done = lane->completions().recv_blocking();
      auto r = lane->retire(std::move(*done), id);
      auto* pic = std::get_if<ld::outcome::Picture>(&r.completion.outcome);
      if (pic == nullptr || !r.presentable) return state.SkipWithError("a picture did not decode");
      tx.send(qz_client::linux::FrameMsg{std::move(pic->frame), 1, 0, f.id, r.completion.at, r.completion.decode_time});
      const auto t1 = Clock::now();
      const double total = std::chrono::duration<double, std::micro>(t1 - t0).count();
      const double decode = std::chrono::duration<double, std::micro>(r.completion.decode_time).count();
      total_us.push_back(total);
      added_us.push_back(total - decode);
      benchmark::DoNotOptimize(rx.take_latest());
    }
    // The bare decode of the same pictures, on this thread.
    if (codec == Codec::H264) {
      qz_codec_openh264::Decoder dec(fx->config);
      for (const auto& au : fx->access_units) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(dec.decode(au));
        bare_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    } else {
      auto dec = qz_codec_ffmpeg::native::Decoder::create(fx->config);
      for (const auto& au : fx->access_units) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(dec.decode(au));
        bare_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["lane_added_us_median"] = median(added_us);
  state.counters["lane_total_us_median"] = median(total_us);
  state.counters["bare_decode_us_median"] = median(bare_us);
}
void BM_LaneLatency_OpenH264_1080p(benchmark::State& state) { lane_latency(state, Codec::H264); }
void BM_LaneLatency_FfmpegHevc_1080p(benchmark::State& state) { lane_latency(state, Codec::Hevc); }
BENCHMARK(BM_LaneLatency_OpenH264_1080p)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LaneLatency_FfmpegHevc_1080p)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
