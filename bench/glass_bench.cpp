// Glass to glass on this machine: qz-host with the synthetic picture (software encoder) and
// qz-client connected to it over loopback, its window on a private Xvfb with Mesa's software
// Vulkan driver. Both programs write the instants of every frame to their QUENZEL_FRAME_TIMES
// file on the machine's monotonic clock: the host its capture and hand-over to the sender, the
// viewer its decode end, decode time, the turn that took the picture and the end of the present. Figures: capture-to-present
// latency (median, 99th percentile), the frame rate presented and captured, the share of
// captured frames that reached the screen, and the median of each stage (capture + encode,
// send + network + reassembly + decoder queue, decode, mailbox + loop + upload + pacing +
// present, split into the wait in the mailbox and the window's draw). Without Xvfb or a Vulkan device the benchmark says why.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {
// The programs sit beside this one in the build's bin folder.
std::string sibling(const char* name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}
}  // namespace
#define QZ_HOST_BIN sibling("qz-host")
#include "bench/frame_times.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

using qz_bench::percentile;
using qz_bench::read_times;

void GlassToGlass(benchmark::State& state) {
  if (auto why = qz_test::Xvfb::missing()) {
    state.SkipWithError(why->c_str());
    return;
  }
  const std::uint32_t w = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t h = static_cast<std::uint32_t>(state.range(1));
  constexpr int kWarmUpSeconds = 3;
  constexpr int kSeconds = 15;
  for (auto _ : state) {
    qz_test::Xvfb xvfb("1920x1080x24");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    qz_test::TempDir dir("qz-glass-bench");
    const auto host_times = dir.path() / "host-times";
    const auto viewer_times = dir.path() / "viewer-times";
    qz_test::HostProcess host({"--width", std::to_string(w), "--height", std::to_string(h), "--fps", "60", "--mbps",
                               "12", "--encoder", "sw", "--port", "0"},
                              {{"QUENZEL_FRAME_TIMES", host_times.string()}});
    const auto listening = host.line("O qz-host listening on ");
    const auto fp = host.line("O fingerprint: ");
    if (!listening || !fp) {
      state.SkipWithError(("qz-host did not start: " + host.all()).c_str());
      return;
    }
    const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);
    qz_test::HostProcess client({"--connect", "127.0.0.1:" + std::to_string(banner.port), "--fp", *fp, "--no-audio",
                                 "--no-input", "--window", std::to_string(w) + "x" + std::to_string(h)},
                                {{"QUENZEL_FRAME_TIMES", viewer_times.string()}}, sibling("qz-client"));
    // The viewer prints one "displayed N frames/s" line a second while it presents.
    int seconds = 0;
    while (seconds < kWarmUpSeconds + kSeconds && client.line("O displayed ")) ++seconds;
    client.signal(SIGTERM);
    client.wait();
    host.signal(SIGTERM);
    host.wait();
    if (seconds < kWarmUpSeconds + kSeconds) {
      state.SkipWithError(("the viewer stopped presenting: " + client.all()).c_str());
      return;
    }

    const auto captured = read_times(host_times);
    const auto presented = read_times(viewer_times);
    if (presented.empty()) {
      state.SkipWithError("the viewer recorded no presents");
      return;
    }
    long long first_present = presented.begin()->second.at(0);
    for (const auto& [id, v] : presented) first_present = std::min(first_present, v.at(0));
    const long long from = first_present + kWarmUpSeconds * 1'000'000'000LL;
    std::vector<double> total, encode, transit, decode, show, mailbox, drawing;
    long long last_present = from;
    std::uint64_t first_id = 0, last_id = 0, shown = 0;
    for (const auto& [id, v] : presented) {
      if (v.size() < 4 || v[0] < from) continue;
      const auto c = captured.find(id);
      if (c == captured.end() || c->second.size() < 2) continue;
      const long long capture = c->second[0], sent = c->second[1];
      const long long present = v[0], decoded = v[1], decode_ns = v[2];
      total.push_back(static_cast<double>(present - capture) / 1e6);
      encode.push_back(static_cast<double>(sent - capture) / 1e6);
      transit.push_back(static_cast<double>(decoded - decode_ns - sent) / 1e6);
      decode.push_back(static_cast<double>(decode_ns) / 1e6);
      show.push_back(static_cast<double>(present - decoded) / 1e6);
      mailbox.push_back(static_cast<double>(v[3] - decoded) / 1e6);
      drawing.push_back(static_cast<double>(present - v[3]) / 1e6);
      last_present = std::max(last_present, present);
      if (first_id == 0) first_id = id;
      last_id = id;
      ++shown;
    }
    if (shown < 2) {
      state.SkipWithError("too few frames paired between host and viewer");
      return;
    }
    const double span = static_cast<double>(last_present - from) / 1e9;
    const double fps = span > 0 ? static_cast<double>(shown) / span : 0;
    std::uint64_t made = 0;
    for (auto it = captured.lower_bound(first_id); it != captured.end() && it->first <= last_id; ++it) ++made;
    const double share = made > 0 ? static_cast<double>(shown) / static_cast<double>(made) : 0;
    const double capture_fps =
        span > 0 ? static_cast<double>(made) / span : 0;  // frames the host made over the same stretch

    state.counters["latency_median_ms"] = percentile(total, 0.5);
    state.counters["latency_p99_ms"] = percentile(total, 0.99);
    state.counters["presented_fps"] = fps;
    state.counters["captured_fps"] = capture_fps;
    state.counters["presented_share"] = share;
    std::printf("glass to glass %ux%u@60, sw encoder, Xvfb + lavapipe: capture-to-present median %.2f ms, p99 %.2f ms "
                "over %llu frames; %.1f frames/s presented of %.1f captured (%.0f%%)\n",
                w, h, percentile(total, 0.5), percentile(total, 0.99), static_cast<unsigned long long>(shown), fps,
                capture_fps, share * 100);
    std::printf("  stage medians: capture+encode %.2f ms, send+network+reassembly+queue %.2f ms, decode %.2f ms, "
                "mailbox+loop+upload+pacing+present %.2f ms\n",
                percentile(encode, 0.5), percentile(transit, 0.5), percentile(decode, 0.5), percentile(show, 0.5));
    std::printf("  viewer side medians: decoded-to-taken (mailbox, loop wake) %.2f ms, taken-to-presented (upload, "
                "convert, overlay, pacing, present) %.2f ms\n",
                percentile(mailbox, 0.5), percentile(drawing, 0.5));
    std::printf("  stage p99: capture+encode %.2f ms, send..queue %.2f ms, decode %.2f ms, to present %.2f ms\n",
                percentile(encode, 0.99), percentile(transit, 0.99), percentile(decode, 0.99),
                percentile(show, 0.99));
    std::fflush(stdout);
  }
}
BENCHMARK(GlassToGlass)->Args({1280, 720})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
