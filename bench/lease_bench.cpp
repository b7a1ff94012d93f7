// The lease view's live check, which the session runs before actions and on recurring checks,
// and the cost of admitted Team connections whose monitors only tick.
//
//   qz-bench-lease --benchmark_filter=LiveSample     ns per check, allocations per check
//   qz-bench-lease --benchmark_filter=IdleMonitors   share of one core for 1000 idle monitors
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/runtime.hpp"
#include "host/managed/lease.hpp"
#include "host/managed/tests/fixtures.hpp"
#include "host/session/tests/test_peer.hpp"

namespace ms = qz_stream::managed_session;

namespace {

std::atomic<std::uint64_t> g_allocations{0};

struct Monitored {
  std::shared_ptr<qz_test::TestPeer> peer = std::make_shared<qz_test::TestPeer>();
  std::optional<ms::ManagedLeaseGuard> guard;
};

Monitored start(const qz_base::RuntimeHandle& rt) {
  Monitored m;
  auto& clock = qz_base::default_clock();
  auto policy = qz_test::managed::policy("http://127.0.0.1:9/");
  // Renewed at half its minute: not within the measurement.
  const auto lease = qz_test::managed::lease(clock.unix_ms(), 60'000, 60'000);
  auto state = std::make_shared<ms::LeaseState>();
  state->anchor = ms::ClockSample::now(clock);
  state->lifetime = ms::lease_ttl(lease.server_time, lease.expires_at);
  state->expires_at = lease.expires_at;
  m.guard.emplace(ms::start_lease_monitor({.peer = m.peer,
                                           .policy = policy,
                                           .channel_binding = std::string(64, '7'),
                                           .lease = lease,
                                           .anchor = state->anchor,
                                           .lifetime = state->lifetime,
                                           .deadline = clock.now() + state->lifetime,
                                           .state = state},
                                          rt));
  return m;
}

void BM_LiveSample(benchmark::State& state) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-bench-lease", .workers = 1});
  auto m = start(rt.handle());
  const auto view = m.guard->authorization_view();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto sample = view.live_sample();
    benchmark::DoNotOptimize(sample);
  }
  state.counters["allocs_per_check"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  m.peer->hang_up();
}
BENCHMARK(BM_LiveSample);

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_IdleMonitors(benchmark::State& state) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-bench-lease", .workers = 2});
  std::vector<Monitored> monitors;
  for (int i = 0; i < 1000; ++i) monitors.push_back(start(rt.handle()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every monitor waits on its tick
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.counters["core_percent"] = 100.0 * (cpu_seconds() - cpu0) / wall;
  }
  for (auto& m : monitors) m.peer->hang_up();
  monitors.clear();
}
BENCHMARK(BM_IdleMonitors)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Counts the allocations of the whole program, so that a check that allocates shows. The
// replacements pair malloc with free; g++ sees only the inlined halves and would warn.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
