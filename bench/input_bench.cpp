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

// The input thread's arbiter with 20 viewers that each hold keys down (the held-by-anyone checks
// walk every owner): the cost of one command as it comes off the queue. A press of a key others
// hold, its release, a pointer motion and a pad report are measured apart, plus a whole round of
// one viewer leaving and coming back. The figure to read is items_per_second: commands handled
// a second (its inverse is the time per command).
#include "host/input/ownership.hpp"

namespace {

namespace hi = qz_stream::host_input;
namespace in = qz_proto::input;

constexpr std::uint64_t kOwners = 20;

// 20 owners holding Shift and two keys of their own, each having used pad 0 and the pen.
hi::InputOwnership crowded() {
  hi::InputOwnership arbiter;
  std::vector<in::InputMsg> out;
  for (std::uint64_t o = 1; o <= kOwners; ++o) {
    arbiter.apply_into(hi::Input{o, in::Key{0xE1, true, 0}}, out);
    arbiter.apply_into(hi::Input{o, in::Key{static_cast<std::uint16_t>(4 + o), true, 0}}, out);
    arbiter.apply_into(hi::Input{o, in::Key{static_cast<std::uint16_t>(40 + o), true, 0}}, out);
    arbiter.apply_into(hi::Input{o, in::GamepadReport{0, static_cast<std::uint16_t>(o), 0, 0, 0, 0, 0, 0, 0}}, out);
    arbiter.apply_into(hi::Input{o, in::Pen{}}, out);
  }
  return arbiter;
}

void BM_ArbiterKeyPressAndReleaseAmongHeldKeys(benchmark::State& state) {
  auto arbiter = crowded();
  std::vector<in::InputMsg> out;
  for (auto _ : state) {
    arbiter.apply_into(hi::Input{7, in::Key{0x04, true, 0}}, out);
    arbiter.apply_into(hi::Input{7, in::Key{0x04, false, 0}}, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_ArbiterKeyPressAndReleaseAmongHeldKeys);

void BM_ArbiterMotion(benchmark::State& state) {
  auto arbiter = crowded();
  std::vector<in::InputMsg> out;
  std::uint16_t x = 0;
  for (auto _ : state) {
    arbiter.apply_into(hi::Input{3, in::MouseMoveAbs{x++, 100, 0}}, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ArbiterMotion);

void BM_ArbiterSharedPadReport(benchmark::State& state) {
  auto arbiter = crowded();
  std::vector<in::InputMsg> out;
  std::uint64_t o = 1;
  for (auto _ : state) {
    arbiter.apply_into(hi::Input{o, in::GamepadReport{0, 1, 2, 3, 4, 5, 6, 7, 0}}, out);
    o = o % kOwners + 1;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ArbiterSharedPadReport);

// One viewer leaves (its keys, pad and pen handed back) and comes back with the same holds: six
// commands.
void BM_ArbiterViewerLeavesAndReturns(benchmark::State& state) {
  auto arbiter = crowded();
  std::vector<in::InputMsg> out;
  std::uint64_t next = kOwners + 1;
  std::uint64_t leaving = kOwners;
  for (auto _ : state) {
    arbiter.apply_into(hi::OwnerClosed{leaving}, out);
    leaving = next++;
    arbiter.apply_into(hi::Input{leaving, in::Key{0xE1, true, 0}}, out);
    arbiter.apply_into(hi::Input{leaving, in::Key{0x30, true, 0}}, out);
    arbiter.apply_into(hi::Input{leaving, in::Key{0x31, true, 0}}, out);
    arbiter.apply_into(hi::Input{leaving, in::GamepadReport{0, 9, 0, 0, 0, 0, 0, 0, 0}}, out);
    arbiter.apply_into(hi::Input{leaving, in::Pen{}}, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(6 * state.iterations());
}
BENCHMARK(BM_ArbiterViewerLeavesAndReturns);

}  // namespace
