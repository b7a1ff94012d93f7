// The desktop-session worker: frames a second through the whole worker (its gate, capture thread,
// software encoder, loop and media socket) from a synthetic 60 fps source, to set beside
// qz-bench-encode-loop at the same sizes; decoding and checking one 1 MiB VideoFrame message; and
// the allocations of one permit renewal in the participant permit gate.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "host/capture/synthetic.hpp"
#include "host/persistent/permits.hpp"
#include "host/worker/route.hpp"
#include "host/worker/worker.hpp"
#include "proto/frame_payload.hpp"
#include "tests/harness/pixels.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

// Every allocation of the program is counted; the replacements pair malloc with free, which GCC
// cannot see through the replaced operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace wm = qz_stream::windows_media_ipc;
namespace lsw = qz_host::linux::linux_session_worker;
namespace ipc = qz_stream::linux_session_ipc;
using qz_host::linux::capture::CapturedFrame;

// A capture that delivers a new synthetic picture every 1/60 s.
class SyntheticCapture final : public qz_host::linux::capture::Capture {
 public:
  SyntheticCapture(std::uint32_t w, std::uint32_t h) : source_(w, h), next_(std::chrono::steady_clock::now()) {}
  std::optional<CapturedFrame> next_frame(std::chrono::nanoseconds timeout) override {
    const auto now = std::chrono::steady_clock::now();
    if (next_ > now + timeout) {
      std::this_thread::sleep_for(timeout);
      return std::nullopt;
    }
    std::this_thread::sleep_until(next_);
    next_ += std::chrono::microseconds(16'667);
    last_ = frame();
    return last_;
  }
  void capture_once() override {}
  std::optional<CapturedFrame> last_frame() const override { return last_; }
  std::uint64_t dropped_frames() const override { return 0; }
  qz_host::linux::capture::Sizes sizes() const override {
    return {source_.width(), source_.height(), source_.width(), source_.height()};
  }

 private:
  CapturedFrame frame() {
    CapturedFrame f;
    f.pixels = qz_test::pixels_of(source_.next());
    f.width = source_.width();
    f.height = source_.height();
    f.captured_at = qz_base::default_clock().now();
    return f;
  }
  qz_host::linux::capture::SyntheticBgra source_;
  std::chrono::steady_clock::time_point next_;
  std::optional<CapturedFrame> last_;
};

void worker_frames(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  int c[2], m[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, c) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, m) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  lsw::WorkerEnv env;
  env.media.prepare = [w, h](std::uint32_t) {
    qz_host::linux::capture::PreparedSessionCapture p;
    p.capture = std::make_unique<SyntheticCapture>(w, h);
    return p;
  };
  env.media.inventory = [] { return qz_host::linux::codec::EncoderInventory(); };
  env.media.cursor = []() -> std::unique_ptr<lsw::media::MediaEnv::CursorSource> { throw qz_base::Error("no cursor"); };
  env.injector = [](const lsw::Bounds&) { return std::make_unique<lsw::NullInjectSink>(); };
  const lsw::WorkerAssignment a{7, 1000, 2};
  std::thread worker([&] {
    try {
      lsw::serve(c[1], m[1], -1, a, env);
    } catch (...) {
    }
  });
  wm::WorkerConfig config;
  config.viewport_width = w;
  config.viewport_height = h;
  config.frame_rate = 60;
  config.bitrate = 12'000'000;
  config.encoder_preference = 4;
  auto send = [&](const wm::WorkerCommand& cmd) { wm::write_worker_command(c[0], cmd); };
  auto permit = [&] {
    const std::uint64_t b = ipc::boot_ms(), u = ipc::unix_ms();
    send(wm::Permit{1, {b, b + 1000, u + 60'000}, false});
  };
  send(wm::Configure{1, config, wm::LinuxUserPrincipal{1000, 7}});
  permit();
  std::atomic<bool> done{false};
  std::thread renew([&] {
    while (!done) {
      permit();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  // The first frame (the configured keyframe) starts the clock.
  (void)wm::read_media_packet(m[0]);
  const auto begin = std::chrono::steady_clock::now();
  std::uint64_t frames = 0;
  for (auto _ : state) {
    auto p = wm::read_media_packet(m[0]);
    if (std::holds_alternative<wm::VideoFrame>(p)) ++frames;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  state.counters["fps"] = static_cast<double>(frames) / secs;
  done = true;
  renew.join();
  send(wm::Stop{1});
  // The rest of the stream until the worker's end.
  for (;;) {
    try {
      (void)wm::read_media_packet(m[0]);
    } catch (...) {
      break;
    }
  }
  worker.join();
  // The worker's command reader outlives its epoch (a real worker's goes with its process):
  // its socket is shut, not closed, so a later run's socket cannot take the number under it.
  ::shutdown(c[1], SHUT_RDWR);
  for (int fd : {c[0], m[0]}) ::close(fd);
}
BENCHMARK(worker_frames)->Args({1280, 720})->Args({1920, 1080})->Iterations(600)->Unit(benchmark::kMillisecond)->UseRealTime();

void decode_video_frame(benchmark::State& state) {
  std::vector<std::uint8_t> au(1 << 20, 0x5A);
  const auto message = wm::encode_media(wm::VideoFrame{1, 2, qz_proto::frame_payload::encode(0, std::nullopt, au)});
  for (auto _ : state) {
    auto p = wm::decode_media(message);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(decode_video_frame)->Unit(benchmark::kMicrosecond);

void permit_renewal(benchmark::State& state) {
  qz_stream::persistent_worker_permits::ParticipantPermitGate gate(3, 4);
  const wm::ParticipantKey key{3, 4, 1};
  (void)gate.begin_epoch(1);
  (void)gate.register_at(key, 1);
  std::uint64_t now = 10'000;
  (void)gate.install(key, 1, 1, {now, now + 1000, 1'000'000}, true, now, 1);
  const auto before = g_allocations.load();
  for (auto _ : state) {
    ++now;
    benchmark::DoNotOptimize(gate.install(key, 1, 1, {now, now + 1000, 1'000'000}, true, now, 1));
  }
  state.counters["allocations_per_renewal"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(permit_renewal);

}  // namespace
