// The whole host against a loopback receiver: qz-host with the synthetic picture at 60 fps and
// 12 Mbit/s with the software encoder; a receiver in this process reassembles its shard datagrams
// and reports like a viewer. Figures: capture-to-reassembled-frame latency (the host records each
// frame's capture instant on the machine's monotonic clock, the receiver the instant the frame's
// completing datagram arrived; median and 99th percentile) and the frames per second received;
// and, for a host stopped by SIGTERM while it serves a viewer, the time until the viewer holds the
// host's close and until the process has ended.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "proto/assembler.hpp"
#include "proto/control.hpp"

#include "bench/host_program.hpp"
#include "bench/frame_times.hpp"
#include "bench/receiver.hpp"

namespace {

namespace asio = boost::asio;
namespace control = qz_proto::control;
using Clock = std::chrono::steady_clock;

using qz_bench::Arrivals;
using qz_bench::receive;

void HostWholeProgram(benchmark::State& state) {
  const auto width = std::to_string(state.range(0));
  const auto height = std::to_string(state.range(1));
  constexpr std::size_t kFrames = 900;  // 15 s at 60 fps
  constexpr std::uint64_t kWarmUp = 60;
  for (auto _ : state) {
    qz_test::TempDir dir("qz-host-bench");
    const auto times = dir.path() / "frame-times";
    qz_test::HostProcess host({"--width", width, "--height", height, "--fps", "60", "--mbps", "12", "--encoder", "sw",
                               "--port", "0"},
                              {{"QUENZEL_FRAME_TIMES", times.string()}});
    auto listening = host.line("O qz-host listening on ");
    auto fp = host.line("O fingerprint: ");
    if (!listening || !fp) {
      state.SkipWithError(("qz-host did not start: " + host.all()).c_str());
      return;
    }
    const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);
    auto rt = qz_base::Runtime::multi_thread({.name = "qz-bench", .workers = 2});
    const Arrivals got = rt.block_on(receive(banner, kFrames));
    rt.shutdown(std::chrono::seconds(5));
    host.signal(SIGTERM);
    host.wait();

    // The capture instant of each frame is the first field after its id.
    std::map<std::uint64_t, std::int64_t> captured;
    for (const auto& [id, values] : qz_bench::read_times(times)) {
      if (!values.empty()) captured.emplace(id, values[0]);
    }
    std::vector<double> ms;
    for (const auto& [fid, at] : got.at_ns) {
      if (fid <= kWarmUp) continue;
      auto it = captured.find(fid);
      if (it != captured.end()) ms.push_back(static_cast<double>(at - it->second) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    double fps = 0;
    if (got.at_ns.size() > kWarmUp + 1) {
      auto first = got.at_ns.upper_bound(kWarmUp);
      const double span = static_cast<double>(got.at_ns.rbegin()->second - first->second) / 1e9;
      fps = span > 0 ? static_cast<double>(std::distance(first, got.at_ns.end()) - 1) / span : 0;
    }
    const double median = ms.empty() ? 0 : ms[ms.size() / 2];
    const double p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["latency_median_ms"] = median;
    state.counters["latency_p99_ms"] = p99;
    state.counters["fps"] = fps;
    std::printf("qz-host %sx%s@60 12 Mbit/s sw: capture-to-reassembled latency median %.2f ms, p99 %.2f ms over %zu "
                "frames; %.1f frames/s received\n",
                width.c_str(), height.c_str(), median, p99, ms.size(), fps);
  }
}
BENCHMARK(HostWholeProgram)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

struct Served {
  qz_test::ViewerLink link;
  qz_net::quic::BiStream control;
};

// A viewer whose session the host has started: its control stream carries the first record.
asio::awaitable<Served> served_viewer(qz_test::Banner banner) {
  auto v = co_await qz_test::connect_viewer(banner);
  auto stream = co_await v.connection.open_bi();
  const std::vector<std::uint8_t> control_tag(1, 1);
  co_await stream.first.write_all(control_tag);
  (void)co_await qz_test::read_host_record(stream.second);
  co_return Served{std::move(v), std::move(stream)};
}

void HostStopWithAViewer(benchmark::State& state) {
  std::vector<double> closed_ms, exited_ms;
  std::string reason;
  for (auto _ : state) {
    qz_test::HostProcess host({"--width", "1280", "--height", "720", "--encoder", "sw", "--port", "0"});
    const auto banner = qz_test::read_banner(host);
    if (!banner) {
      state.SkipWithError(("qz-host did not start: " + host.all()).c_str());
      return;
    }
    auto rt = qz_base::Runtime::multi_thread({.name = "qz-bench", .workers = 2});
    Served viewer = rt.block_on(served_viewer(*banner));
    const auto t0 = Clock::now();
    host.signal(SIGTERM);
    const auto why = rt.block_on(viewer.link.connection.closed());
    const auto t1 = Clock::now();
    host.wait();
    const auto t2 = Clock::now();
    reason = why.what();
    closed_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    exited_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    viewer.link.endpoint.close(0, "done");
    rt.shutdown(std::chrono::seconds(5));
  }
  const double closed = *std::max_element(closed_ms.begin(), closed_ms.end());
  const double exited = *std::max_element(exited_ms.begin(), exited_ms.end());
  state.counters["viewer_closed_max_ms"] = closed;
  state.counters["exited_max_ms"] = exited;
  std::printf("qz-host stopped by SIGTERM with a viewer served (%zu runs): viewer closed within %.1f ms (%s), process "
              "ended within %.1f ms\n",
              closed_ms.size(), closed, reason.c_str(), exited);
}
BENCHMARK(HostStopWithAViewer)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
