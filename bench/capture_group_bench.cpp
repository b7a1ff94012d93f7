// The capture group's 75 ms tick: every participant's authorization re-checked, then the group
// permit and one permit per live participant written to the worker. The tick must stay far
// below its period so that twenty viewers of one desktop cost the group task next to nothing.
//
//   qz-bench-capture-group --benchmark_filter=Tick   us per tick for 1, 5 and 20 participants
#include <unistd.h>

#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/persistent/tests/lease_fixtures.hpp"
#include "host/worker/participants.hpp"
#include "host/worker/tests/route_fixture.hpp"

namespace {

using namespace qz_stream::linux_session_ipc;
using namespace qz_stream::linux_session_ipc::group;
namespace lf = qz_test::leases;
namespace cmd = qz_stream::windows_media_ipc::host_command;
namespace wmi = qz_stream::windows_media_ipc;

void BM_Tick(benchmark::State& state) {
  const auto participants = static_cast<int>(state.range(0));
  qz_test::routes::RouteFixture route;
  route.lease_route(3);
  auto set = lf::fresh_set(21);
  std::uint64_t written = 0;
  GroupParticipants parts(set, set.generations(),
                          GroupParticipants::Links{route.routes, static_cast<int>(::getppid()),
                                                   [&](wmi::WorkerCommand) { ++written; },
                                                   [](wmi::SessionEvent) {}});
  const GroupWorker worker{3, 1, 40, SessionClass::User, true, true};
  const GroupNow now{&worker, false, 1, 3};
  std::vector<std::shared_ptr<lf::Lease>> leases;
  for (int i = 0; i < participants; ++i) {
    leases.push_back(lf::lease(i));
    const auto view = i % 2 == 0 ? lf::owner(leases.back()) : lf::control(leases.back());
    parts.join(cmd::JoinParticipant{set.join(view), leases.back()->session, lf::binding_bytes(*leases.back())}, now);
  }
  std::uint64_t lease_until = boot_ms() + 800;
  for (auto _ : state) {
    if (boot_ms() > lease_until) {
      // The supervisor renews the route's lease; not part of a tick.
      state.PauseTiming();
      route.routes.state->lease->deadline_ms = boot_ms() + 1000;
      lease_until = boot_ms() + 800;
      state.ResumeTiming();
    }
    parts.revoke_dead(now);
    benchmark::DoNotOptimize(parts.renew_permits(now));
  }
  state.counters["commands/tick"] = benchmark::Counter(static_cast<double>(written) / state.iterations());
}
BENCHMARK(BM_Tick)->Arg(1)->Arg(5)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
