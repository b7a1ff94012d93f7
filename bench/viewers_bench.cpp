// One qz-host session watched by 1, 4 and 8 loopback viewers at once: qz-host with the synthetic
// picture at 1280x720, 30 fps, the software encoder; each viewer reassembles and acknowledges
// like a viewer. Figure: the capture-to-last-datagram latency of a frame (from the host's capture
// instant to the instant the last of the viewers held the frame whole), median over the frames
// every viewer received after a warm-up. Target: 4 viewers within 1.3 times one viewer's median.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "bench/host_program.hpp"
#include "bench/frame_times.hpp"
#include "bench/receiver.hpp"

namespace {

double g_one_viewer_median = 0;

void HostViewers(benchmark::State& state) {
  const auto viewers = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kFrames = 330;  // 11 s at 30 fps
  constexpr std::uint64_t kWarmUp = 60;
  for (auto _ : state) {
    qz_test::TempDir dir("qz-viewers-bench");
    const auto times = dir.path() / "frame-times";
    qz_test::HostProcess host({"--width", "1280", "--height", "720", "--fps", "30", "--mbps", "12", "--encoder", "sw",
                               "--port", "0"},
                              {{"QUENZEL_FRAME_TIMES", times.string()}});
    const auto banner = qz_test::read_banner(host);
    if (!banner) {
      state.SkipWithError(("qz-host did not start: " + host.all()).c_str());
      return;
    }
    auto rt = qz_base::Runtime::multi_thread({.name = "qz-bench", .workers = std::max<std::size_t>(2, viewers)});
    std::vector<qz_base::JoinHandle<qz_bench::Arrivals>> tasks;
    for (std::size_t i = 0; i < viewers; ++i) tasks.push_back(rt.spawn("qz-viewer", qz_bench::receive(*banner, kFrames)));
    std::vector<qz_bench::Arrivals> got;
    for (auto& t : tasks) got.push_back(rt.block_on(t.join()));
    rt.shutdown(std::chrono::seconds(5));
    host.signal(SIGTERM);
    host.wait();

    // The capture instant of each frame is the first field after its id.
    std::map<std::uint64_t, std::int64_t> captured;
    for (const auto& [id, values] : qz_bench::read_times(times)) {
      if (!values.empty()) captured.emplace(id, values[0]);
    }
    // Frames after the warm-up that every viewer held, and the last viewer's instant for each.
    std::vector<double> ms;
    for (const auto& [fid, at] : captured) {
      if (fid <= kWarmUp) continue;
      std::int64_t last = 0;
      bool everyone = true;
      for (const auto& a : got) {
        auto it = a.at_ns.find(fid);
        if (it == a.at_ns.end()) {
          everyone = false;
          break;
        }
        last = std::max(last, it->second);
      }
      if (everyone) ms.push_back(static_cast<double>(last - at) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms.empty() ? 0 : ms[ms.size() / 2];
    if (viewers == 1) g_one_viewer_median = median;
    state.counters["capture_to_last_datagram_median_ms"] = median;
    state.counters["frames"] = static_cast<double>(ms.size());
    std::printf("qz-host 1280x720@30 sw, %zu viewer%s: capture-to-last-datagram median %.2f ms over %zu frames", viewers,
                viewers == 1 ? "" : "s", median, ms.size());
    if (viewers != 1 && g_one_viewer_median > 0) {
      std::printf(" (%.2f times one viewer's%s)", median / g_one_viewer_median,
                  viewers == 4 ? (median <= 1.3 * g_one_viewer_median ? "; target 1.3: met" : "; target 1.3: missed")
                               : "");
    }
    std::printf("\n");
  }
}
BENCHMARK(HostViewers)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
