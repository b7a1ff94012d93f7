// One capture group fanning 1080p frames out to 1, 5 and 20 viewers at 60 fps: the group's own
// time per frame (target under 50 us at 20), the bytes it allocates per frame (which must not
// grow with the viewers, as every viewer shares one payload) and the viewers it drops (none).
//
//   qz-bench-group-fanout    us_per_frame, bytes_per_frame and drops for 1, 5 and 20 viewers
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.hpp"
#include "host/persistent/group_actor.hpp"
#include "host/persistent/tests/group_connection.hpp"
#include "host/persistent/tests/lease_fixtures.hpp"
#include "proto/frame_payload.hpp"

namespace {
std::atomic<std::uint64_t> g_allocated{0};
}  // namespace

// Counts the bytes the whole program allocates. The replacements pair malloc with free; g++
// sees only the inlined halves and would warn.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace pg = qz_stream::persistent_group;
namespace wm = qz_stream::windows_media_ipc;
namespace hc = wm::host_command;
namespace se = wm::session_event;
namespace lf = qz_test::leases;
using namespace std::chrono_literals;

using Connection = qz_test::group::FakeConnection;

// A 1080p access unit of a busy desktop at 8 Mbit/s and 60 fps is about 16 KiB.
std::vector<std::uint8_t> payload(bool key) {
  qz_proto::frame_payload::ConfigBytes cfg;
  cfg.sps = {0x67, 0x42};
  cfg.pps = {0x68};
  return qz_proto::frame_payload::encode(key ? 1 : 0, cfg, std::vector<std::uint8_t>(16 * 1024, 0x5a));
}

void BM_FanOut(benchmark::State& state) {
  const auto viewers = static_cast<int>(state.range(0));
  std::uint64_t drops = 0;
  qz_base::log::ScopedSink sink([&](bool, const std::string& line) {
    if (line.starts_with("persistent_group_failure")) ++drops;
  });
  qz_base::ManualClock clock;
  auto owners = lf::fresh_set(31);
  auto [backend, backend_rx] = qz_base::bounded_channel<wm::HostCommand>(wm::kNativeCommandQueue);
  pg::GroupActorCore actor({owners, backend, &clock});
  std::vector<std::shared_ptr<lf::Lease>> leases;
  std::vector<pg::ParticipantHandle> handles;
  for (int i = 0; i < viewers; ++i) {
    leases.push_back(lf::lease(i + 1));
    auto connection = std::make_shared<Connection>();
    connection->binding = lf::binding_bytes(*leases.back());
    const auto view = i == 0 ? lf::owner(leases.back()) : lf::control(leases.back());
    handles.push_back(actor.attach({leases.back()->session, view, connection, connection->binding}));
    wm::WorkerConfig config;
    config.viewport_width = 1920;
    config.viewport_height = 1080;
    config.frame_rate = 60;
    actor.command(handles.back().key,
                  hc::Start{{config, {leases.back()->session, connection->binding}}});
  }
  for (const auto& h : handles) actor.event(se::ParticipantJoined{h.key});
  actor.event(se::Epoch{1});
  actor.event(se::Ready{0, 0, 1, {1920, 1080, 1920, 1080, 1920, 1080}});
  while (backend_rx.try_recv().value) {
  }

  const auto key_payload = payload(true), delta_payload = payload(false);
  std::uint64_t id = 0, allocated = 0;
  std::chrono::nanoseconds actor_time{};
  for (auto _ : state) {
    ++id;
    wm::VideoFrame frame;
    frame.epoch = 1;
    frame.frame_id = id;
    frame.payload = id == 1 ? key_payload : delta_payload;
    const auto before = g_allocated.load(std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    actor.media(wm::MediaPacket(std::in_place_type<wm::VideoFrame>, std::move(frame)));
    actor_time += std::chrono::steady_clock::now() - start;
    allocated += g_allocated.load(std::memory_order_relaxed) - before;
    // Each viewer's connection takes its frame and reports it retired.
    for (const auto& h : handles) {
      while (auto got = h.media.try_recv().value) benchmark::DoNotOptimize(got);
      actor.retired(h.key, 1, id);
    }
    clock.advance(std::chrono::microseconds(16'667));
    if (id % 2 == 0) actor.tick();
  }
  const double frames = static_cast<double>(id);
  state.counters["us_per_frame"] = std::chrono::duration<double, std::micro>(actor_time).count() / frames;
  state.counters["bytes_per_frame"] = static_cast<double>(allocated) / frames;
  state.counters["drops"] = static_cast<double>(drops);
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(5)->Arg(20);

}  // namespace
