// The support password proof's costs: a window's creation (its one Argon2id registration) with
// the peak memory it adds, the host's begin and finish of one viewer attempt, and the viewer's
// login steps (start, then finish with its own Argon2id), and the peak memory one viewer finish
// adds. Targets: creation under 150 ms and under 24 MiB of added peak memory; begin plus finish
// under 3 ms; the viewer's steps under 150 ms.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <memory>
#include <string>

#include "base/clock.hpp"
#include "stream/support/opaque.hpp"
#include "host/support/window.hpp"

namespace {

namespace sa = qz_stream::support_auth;
namespace opaque = sa::opaque;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "Ab3dE5gH7k";

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

sa::WindowBinding binding() {
  sa::WindowBinding b{"https://broker.example", "123456789012", "inst-1", {}, 1, "6f9619ff-8b86-4011-b42d-00c04fc964ff", 1};
  b.installation_public_key.fill(0x33);
  return b;
}

double max_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::shared_ptr<sa::HostWindow> window(qz_base::Clock& clock) {
  sa::WindowOptions options;
  options.clock = &clock;
  return sa::HostWindow::create(binding(), bytes(kPassword), {}, options);
}

struct Viewer {
  std::string attempt_id;
  sa::ViewerAttempt attempt;
  opaque::ClientLogin login;
  explicit Viewer(int n) : attempt{"attempt-" + std::to_string(n), {}, 1} { attempt.viewer_public_key.fill(7); }
  std::vector<std::uint8_t> ke3(const sa::HostChallenge& challenge) {
    const auto canonical = challenge.context.bytes();
    const auto b = binding();
    const opaque::Identities ids{bytes(b.window_id), sa::crypto::Bytes(b.installation_public_key)};
    const auto done = opaque::client_login_finish(bytes(kPassword), login, challenge.ke2, ids, canonical,
                                                  opaque::stretch_argon2id);
    return {done.ke3.begin(), done.ke3.end()};
  }
};

// First, so that its peak is measured before anything else grows the process.
void BM_HostWindowNew(benchmark::State& state) {
  qz_base::ManualClock clock;
  // The library runs this function more than once: the peak is the first window's, measured
  // against the process before any window.
  static const double before = max_rss_mib();
  static double added = -1;
  for (auto _ : state) {
    auto w = window(clock);
    benchmark::DoNotOptimize(w);
    if (added < 0) added = max_rss_mib() - before;
  }
  state.counters["peak_added_MiB"] = added;
}
BENCHMARK(BM_HostWindowNew)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Windows for one attempt after another: the clock moves past the attempt, retry and busy
// limits before each, and a fresh window comes before a window's lifetime runs out.
struct Attempts {
  qz_base::ManualClock clock;
  std::shared_ptr<sa::HostWindow> current;
  int n = 0;
  std::pair<sa::HostWindow&, Viewer> next() {
    clock.advance(61s);
    if (n % 8 == 0) current = window(clock);
    return {*current, Viewer(n++)};
  }
};

void BM_HostBeginFinish(benchmark::State& state) {
  Attempts attempts;
  for (auto _ : state) {
    state.PauseTiming();
    auto [w, viewer] = attempts.next();
    viewer.login = opaque::client_login_start(bytes(kPassword));
    state.ResumeTiming();
    const auto challenge = w.begin(viewer.attempt, viewer.login.ke1);
    state.PauseTiming();
    const auto ke3 = viewer.ke3(challenge);
    state.ResumeTiming();
    auto result = w.finish_with_viewer_payload(viewer.attempt.attempt_id, ke3, std::nullopt, {});
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_HostBeginFinish)->Unit(benchmark::kMillisecond);

void BM_ViewerLoginSteps(benchmark::State& state) {
  Attempts attempts;
  for (auto _ : state) {
    state.PauseTiming();
    auto [w, viewer] = attempts.next();
    state.ResumeTiming();
    viewer.login = opaque::client_login_start(bytes(kPassword));
    state.PauseTiming();
    const auto challenge = w.begin(viewer.attempt, viewer.login.ke1);
    state.ResumeTiming();
    auto ke3 = viewer.ke3(challenge);
    benchmark::DoNotOptimize(ke3);
  }
}
BENCHMARK(BM_ViewerLoginSteps)->Unit(benchmark::kMillisecond);

// The peak resident memory the viewer's finish (its Argon2id) adds, measured in a child process
// of its own: the child's high-water mark starts at its size when it was made, so whatever this
// process grew to earlier does not hide the finish's peak.
double vm_hwm_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

void BM_ViewerFinishPeak(benchmark::State& state) {
  Attempts attempts;
  double added_mib = -1;
  for (auto _ : state) {
    auto [w, viewer] = attempts.next();
    viewer.login = opaque::client_login_start(bytes(kPassword));
    const auto challenge = w.begin(viewer.attempt, viewer.login.ke1);
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      const double before = vm_hwm_kib();
      auto ke3 = viewer.ke3(challenge);
      benchmark::DoNotOptimize(ke3);
      const double added = (vm_hwm_kib() - before) / 1024.0;
      (void)!::write(fds[1], &added, sizeof added);
      ::_exit(0);
    }
    ::close(fds[1]);
    double added = -1;
    if (child < 0 || ::read(fds[0], &added, sizeof added) != static_cast<ssize_t>(sizeof added)) added = -1;
    ::close(fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    added_mib = std::max(added_mib, added);
  }
  state.counters["peak_added_MiB"] = added_mib;
}
BENCHMARK(BM_ViewerFinishPeak)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
