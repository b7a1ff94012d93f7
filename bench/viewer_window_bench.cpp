// The viewer's window path on a private Xvfb with Mesa's software Vulkan driver: a decoded
// picture handed to the newest-frame mailbox until it has been presented in the window (loop
// turn, upload, conversion, pacing and present). Reported per picture in wall-clock time; the
// counter "present_ms" is the time from the picture's decode-complete stamp to the end of the
// present. Without Xvfb or a Vulkan device the benchmark reports why.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "client/window/app.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

using qz_client::linux::FrameMsg;
using qz_codec_core::DecodedFrame;

DecodedFrame picture(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.y_stride = f.uv_stride = w;
  f.y.assign(std::size_t(w) * h, shade);
  f.uv.assign(std::size_t(w) * (h / 2), 128);
  return f;
}

void MailboxToPresent(benchmark::State& state) {
  if (auto why = qz_test::Xvfb::missing()) {
    state.SkipWithError(why->c_str());
    return;
  }
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const auto h = static_cast<std::uint32_t>(state.range(1));
  qz_test::Xvfb xvfb("1920x1080x24");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  qz_gpu::shell::Shell shell;
  auto [tx, rx] = qz_client::decoded_mailbox::channel<FrameMsg>();
  qz_client::linux::ViewerSession session{std::move(rx)};
  qz_client::linux::ViewerOptions options;
  options.window_size = qz_gpu::shell::Size{w, h};
  qz_client::linux::Viewer viewer(shell, std::move(session), options);
  if (!viewer.resume()) {
    state.SkipWithError("no Vulkan presentation here");
    return;
  }
  double total_ms = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    FrameMsg msg;
    msg.frame = picture(w, h, static_cast<std::uint8_t>(16 + n % 200));
    msg.frame_number = ++n;
    msg.decoded_at = std::chrono::steady_clock::now();
    const auto stamp = msg.decoded_at;
    const std::uint64_t before = viewer.presented_count();
    tx.send(std::move(msg));
    for (int turn = 0; turn < 1000 && viewer.presented_count() == before; ++turn) viewer.run(1);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stamp).count();
  }
  state.counters["present_ms"] = total_ms / double(n ? n : 1);
}

BENCHMARK(MailboxToPresent)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
