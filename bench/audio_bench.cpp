// The desktop-audio path's added latency, host to viewer, as whole programs in one PipeWire world
// of this benchmark's own: short 1 kHz bursts are played into the host's default sink; qz-host
// captures that sink's monitor and sends Opus datagrams over loopback QUIC; qz-client plays them
// into a second sink. One recorder takes both sinks' monitors as its two channels, so the delay
// between a burst's onset on the host's sink and on the viewer's is read on one clock. Figures:
// the median and largest delay over the bursts heard on both sides (target: median under 60 ms),
// the bursts lost on the way, and where the time goes: both programs write their stage instants
// (QUENZEL_AUDIO_TIMES) and the medians of each stage are reported with the glitches (packets
// concealed, device underruns, and steps: a playing path keeps its delay, so a delay that changes
// and holds for the next burst means sound was dropped or silence slipped in between; a single
// burst heard off its run's delay is counted apart, as an odd burst).
// The delay is set when playback starts, so it differs from run to run, not from burst to burst:
// each run's delay is reported too (delay_run_min_ms, delay_run_max_ms).
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "base/parse.hpp"
#include "bench/frame_times.hpp"
#include "bench/host_program.hpp"
#include "tests/harness/audio_probe.hpp"

namespace {

std::string client_binary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qz-client").string();
}

// Not a whole number of 20 ms blocks, so that the bursts start at every point of a block and the
// median is not one block phase's figure.
constexpr double kBurstEvery = 0.407;  // seconds
constexpr int kBursts = 20;
// Quiet before the first burst: the viewer's playback starts once its first packets are in, and a
// burst played before then is not a burst lost on a playing path.
constexpr std::size_t kLeadIn = 24000;  // frames (0.5 s)
// Delays of two bursts this far apart differ.
constexpr double kStepMs = 1.0;

// Changes of delay that the next burst confirms (steps), and single bursts off the delay around
// them (odd bursts).
struct Changes {
  double steps = 0, odd = 0;
  void add(const std::vector<double>& run) {
    auto differ = [](double a, double b) { return std::abs(a - b) > kStepMs; };
    if (run.empty()) return;
    double level = run[0];
    for (std::size_t i = 1; i < run.size(); ++i) {
      if (!differ(run[i], level)) continue;
      const bool last = i + 1 == run.size();
      if (last || !differ(run[i + 1], run[i])) {
        ++steps;
        level = run[i];
      } else {
        ++odd;
      }
    }
  }
};

std::vector<std::int16_t> bursts() {
  const auto period = static_cast<std::size_t>(kBurstEvery * 48000);
  std::vector<std::int16_t> out((kLeadIn + period * kBursts) * 2);
  for (int b = 0; b < kBursts; ++b) {
    for (std::size_t i = 0; i < 480; ++i) {  // 10 ms
      const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000));
      const std::size_t at = (kLeadIn + static_cast<std::size_t>(b) * period + i) * 2;
      out[at] = out[at + 1] = v;
    }
  }
  return out;
}

// The stage lines of one program's QUENZEL_AUDIO_TIMES file, by stage letter.
std::map<char, std::vector<std::array<long long, 3>>> read_stages(const std::filesystem::path& path) {
  std::map<char, std::vector<std::array<long long, 3>>> out;
  std::ifstream in(path);
  char stage = 0;
  std::array<long long, 3> v{};
  while (in >> stage >> v[0] >> v[1] >> v[2]) out[stage].push_back(v);
  return out;
}

struct Stages {
  std::vector<double> host_ms, wire_ms, jitter_ms, device_ms;
  double concealed = 0, underruns = 0, packets = 0;

  // Pairs the host's send instants with the viewer's arrivals and pops by sequence (Opus).
  void add(const std::filesystem::path& host_file, const std::filesystem::path& viewer_file) {
    auto h = read_stages(host_file);
    auto v = read_stages(viewer_file);
    std::map<long long, long long> sent, arrived;
    for (const auto& l : h['H']) {
      host_ms.push_back(static_cast<double>(l[2] - l[1]) / 1e6);
      sent[l[0]] = l[2];
    }
    for (const auto& l : v['A']) {
      if (l[2] != 0) continue;  // Opus only
      arrived[l[0]] = l[1];
      if (auto it = sent.find(l[0]); it != sent.end()) wire_ms.push_back(static_cast<double>(l[1] - it->second) / 1e6);
    }
    for (const auto& l : v['P']) {
      if (auto it = arrived.find(l[0]); it != arrived.end()) jitter_ms.push_back(static_cast<double>(l[1] - it->second) / 1e6);
      device_ms.push_back(static_cast<double>(l[2]) / 48.0);
    }
    packets += static_cast<double>(v['P'].size());
    concealed += static_cast<double>(v['L'].size());
    if (!v['U'].empty()) underruns += static_cast<double>(v['U'].back()[0]);
  }
};

// Sample indices where the sound rises past a quarter of its peak after 100 ms of quiet.
std::vector<std::size_t> onsets(const std::vector<double>& s) {
  double peak = 0;
  for (double v : s) peak = std::max(peak, std::abs(v));
  std::vector<std::size_t> out;
  if (peak < 500) return out;
  const double threshold = peak / 4;
  std::size_t quiet_since = 0;
  bool quiet = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::abs(s[i]) >= threshold) {
      if (quiet && i - quiet_since >= 4800) out.push_back(i);
      quiet = false;
      quiet_since = i;
    } else if (!quiet && i - quiet_since >= 480) {
      quiet = true;
    }
  }
  return out;
}

void AudioHostToViewer(benchmark::State& state) {
  if (auto why = qz_test::PipeWireEnv::missing()) {
    state.SkipWithError(why->c_str());
    return;
  }
  std::vector<double> delays_ms, run_ms;
  Stages stages;
  double played_total = 0;
  Changes changes;
  for (auto _ : state) {
    qz_test::PipeWireEnv env;
    qz_test::AudioProbe probe(env);
    auto host_env = probe.client_env();
    host_env["DISPLAY"] = "\x01unset";
    const auto host_times = env.dir() / "host-audio-times";
    const auto viewer_times = env.dir() / "viewer-audio-times";
    host_env["QUENZEL_AUDIO_TIMES"] = host_times.string();
    qz_test::HostProcess host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw", "--fps", "30"},
                              host_env);
    auto listening = host.line("O qz-host listening on ");
    auto fp = host.line("O fingerprint: ");
    if (!listening || !fp) {
      state.SkipWithError(("qz-host did not start: " + host.all()).c_str());
      return;
    }
    const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);
    const auto recorded_path = env.dir() / "probe.wav";
    if (!probe.start_recording(recorded_path)) {
      state.SkipWithError("the recorder could not be linked");
      return;
    }
    auto viewer_env = probe.viewer_env();
    viewer_env["DISPLAY"] = "";
    viewer_env["WAYLAND_DISPLAY"] = "";
    viewer_env["QUENZEL_AUDIO_TIMES"] = viewer_times.string();
    qz_test::HostProcess viewer({"--connect", "127.0.0.1:" + std::to_string(banner.port), "--fp",
                                 qz_base::to_hex(banner.fingerprint), "--seconds", "11"},
                                viewer_env, client_binary());
    if (!viewer.line("O remote display: ")) {
      state.SkipWithError(("qz-client got no session: " + viewer.all()).c_str());
      return;
    }
    qz_test::write_wav(env.dir() / "bursts.wav", bursts(), 2);
    (void)env.run({"pw-play", (env.dir() / "bursts.wav").string()});
    (void)viewer.wait();
    probe.stop_recording();
    host.signal(SIGTERM);
    (void)host.wait();

    const auto recorded = qz_test::read_wav(recorded_path);
    if (!recorded) {
      state.SkipWithError("pw-record wrote no file");
      return;
    }
    stages.add(host_times, viewer_times);
    // QZ_BENCH_LOGS=DIR keeps both programs' stage files and the recording of each run.
    if (const char* logs = std::getenv("QZ_BENCH_LOGS")) {
      const auto to = std::filesystem::path(logs);
      const auto n = std::to_string(static_cast<int>(played_total));
      std::filesystem::copy_file(host_times, to / ("host-" + n + ".txt"), std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(viewer_times, to / ("viewer-" + n + ".txt"), std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(recorded_path, to / ("probe-" + n + ".wav"), std::filesystem::copy_options::overwrite_existing);
    }
    const auto played = onsets(qz_test::channel(*recorded, 0));
    played_total += static_cast<double>(played.size());
    const auto heard = onsets(qz_test::channel(*recorded, 1));
    std::vector<double> run;
    for (std::size_t p : played) {
      auto it = std::upper_bound(heard.begin(), heard.end(), p);
      if (it == heard.end()) continue;
      const double ms = static_cast<double>(*it - p) / 48.0;
      if (ms >= kBurstEvery * 1000 * 0.8) continue;
      run.push_back(ms);
    }
    changes.add(run);
    delays_ms.insert(delays_ms.end(), run.begin(), run.end());
    if (!run.empty()) run_ms.push_back(qz_bench::percentile(run, 0.5));
  }
  if (delays_ms.empty()) {
    state.SkipWithError("no burst was heard on both sides");
    return;
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  state.counters["latency_median_ms"] = delays_ms[delays_ms.size() / 2];
  state.counters["latency_max_ms"] = delays_ms.back();
  state.counters["bursts"] = static_cast<double>(delays_ms.size());
  state.counters["bursts_lost"] = played_total - static_cast<double>(delays_ms.size());
  state.counters["steps"] = changes.steps;
  state.counters["odd_bursts"] = changes.odd;
  state.counters["delay_run_min_ms"] = *std::min_element(run_ms.begin(), run_ms.end());
  state.counters["delay_run_max_ms"] = *std::max_element(run_ms.begin(), run_ms.end());
  // Stage medians: the host's hold (samples in, datagrams out), the wire (sent to arrived), the
  // jitter buffer (arrived to taken for playing), the device queue ahead of it.
  state.counters["host_ms"] = qz_bench::percentile(stages.host_ms, 0.5);
  state.counters["wire_ms"] = qz_bench::percentile(stages.wire_ms, 0.5);
  state.counters["jitter_ms"] = qz_bench::percentile(stages.jitter_ms, 0.5);
  state.counters["device_ms"] = qz_bench::percentile(stages.device_ms, 0.5);
  state.counters["concealed"] = stages.concealed;
  state.counters["underruns"] = stages.underruns;
}

BENCHMARK(AudioHostToViewer)->Iterations(6)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
