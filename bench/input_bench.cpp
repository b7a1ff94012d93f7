// Key to desktop: a key pressed with XTEST on the viewer's X server, carried by qz-client's
// window over loopback to qz-host, injected into the host's X server and seen there by a
// recording client. Figures: median and 99th percentile milliseconds from the press on the
// viewer's side to the key event at the host's client (targets: under 5 and 15 ms). Without
// Xvfb or a Vulkan device the benchmark says why.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace {
std::string sibling(const char* name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}
}  // namespace
#define QZ_HOST_BIN sibling("qz-host")
#define QZ_CLIENT_BIN sibling("qz-client")
#include "bench/frame_times.hpp"
#include "tests/harness/input_pair.hpp"

namespace {

using qz_bench::percentile;

void KeyToDesktop(benchmark::State& state) {
  qz_test::InputPair pair;
  if (auto why = pair.start()) {
    state.SkipWithError(why->c_str());
    return;
  }
  if (!pair.viewer()) {
    state.SkipWithError((pair.skip_.empty() ? pair.failure_ : pair.skip_).c_str());
    return;
  }
  const std::uint8_t key = pair.rec_->keycode_of('q');
  std::vector<double> ms;
  for (auto _ : state) {
    for (bool down : {true, false}) {
      pair.rec_->clear();
      const auto t0 = std::chrono::steady_clock::now();
      pair.drive_->key(key, down);
      if (!pair.rec_->wait_for([](const auto& r) { return !r.empty(); }, std::chrono::seconds(5))) {
        state.SkipWithError("a key did not reach the host's desktop");
        return;
      }
      const auto t1 = std::chrono::steady_clock::now();
      if (down) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["keys"] = static_cast<double>(ms.size());
}
BENCHMARK(KeyToDesktop)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
