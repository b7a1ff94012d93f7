#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "host/session/helpers.hpp"
#include "host/session/replace.hpp"

namespace {

using namespace std::chrono_literals;
namespace hs = qz_stream::host_schedule;
namespace rl = qz_stream::replay_lifecycle;

TEST(Cadence, PolicyTable) {
  const qz_base::Instant t0(10s);
  const auto iv = 33ms;
  struct C {
    const char* what;
    hs::CadencePolicy policy;
    qz_base::Instant now;
    qz_base::Instant next;
  };
  const std::vector<C> cases = {
      {"keep pace, on time", hs::CadencePolicy::KeepPace, t0 + 10ms, t0 + iv},
      {"keep pace, 3 intervals late: now", hs::CadencePolicy::KeepPace, t0 + 3 * iv + 5ms, t0 + 3 * iv + 5ms},
      {"skip missed, exactly 2 intervals late", hs::CadencePolicy::SkipMissed, t0 + 2 * iv, t0 + 3 * iv},
      {"skip missed, between grid points", hs::CadencePolicy::SkipMissed, t0 + 2 * iv + 1ms, t0 + 3 * iv},
      {"skip missed, now before the deadline", hs::CadencePolicy::SkipMissed, t0 - 5ms, t0 + iv},
      {"from now", hs::CadencePolicy::FromNow, t0 + 50ms, t0 + 50ms + iv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hs::advance_cadence(t0, iv, c.now, c.policy), c.next);
  }
  // A zero interval counts as 1 ns in the division and adds nothing.
  EXPECT_EQ(hs::advance_cadence(t0, 0ns, t0 + 1s, hs::CadencePolicy::SkipMissed), t0);
}

TEST(HostSession, AnnouncedGeometryIsTheOneSent) {
  auto [tx, rx] = qz_base::broadcast_channel<qz_proto::control::HostGeometry>(4);
  qz_stream::host_session::GeometryCell cell;
  qz_proto::control::HostGeometry g;
  g.width_px = 1280;
  g.height_px = 720;
  qz_stream::host_session::announce_geometry(tx, cell, g);
  EXPECT_EQ(cell.current.width_px, 1280u);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(got.value->height_px, 720u);
}

TEST(Replay, ScopeAndLeaseEntriesGoWhenBothAreGone) {
  auto controller = rl::ReplayController::make();
  const qz_base::Instant far(1h);
  {
    std::optional<rl::ReplayLease> lease;
    {
      auto scope = controller->open_scope(10, far);
      lease.emplace(scope.lease(1200));
      EXPECT_EQ(controller->live_leases(), 1u);
      EXPECT_EQ(controller->live_bytes(), 1200u);
    }
    EXPECT_EQ(controller->scope_entries(), 1u) << "a scope whose lease outlives it stays";
  }
  EXPECT_EQ(controller->scope_entries(), 0u);
  EXPECT_EQ(controller->live_leases(), 0u);
  {
    auto scope = controller->open_scope(11, far);
    { auto lease = scope.lease(10); }
    EXPECT_EQ(controller->scope_entries(), 1u) << "a scope outliving its leases stays";
  }
  EXPECT_EQ(controller->scope_entries(), 0u);
}

TEST(Replay, StopBeforeSend) {
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-replay-test", .workers = 1});
  qz_base::ManualClock clock;
  auto controller = rl::ReplayController::make();
  // Already acknowledged: acknowledged at once, even past the deadline.
  controller->record_ack(20);
  controller->record_ack(5);  // an older acknowledgement changes nothing
  EXPECT_EQ(controller->acked(), 20u);
  auto old_scope = controller->open_scope(15, clock.now() - 1s);
  auto old_lease = old_scope.lease(1);
  EXPECT_TRUE(old_scope.is_acked(20));
  EXPECT_FALSE(old_scope.is_acked(21));
  EXPECT_EQ(rt.block_on(old_lease.wait_for_stop_before_send(clock)), rl::StopReason::acknowledged);
  // Not acknowledged, deadline passed: expired at once.
  auto late = controller->open_scope(30, clock.now());
  auto late_lease = late.lease(1);
  EXPECT_EQ(rt.block_on(late_lease.wait_for_stop_before_send(clock)), rl::StopReason::expired);
  // Waiting: the acknowledgement comes first, then another scope's deadline does.
  auto scope = controller->open_scope(40, clock.now() + 2s);
  auto lease = std::make_shared<rl::ReplayLease>(scope.lease(1));
  auto waiting = rt.spawn("qz-wait", lease->wait_for_stop_before_send(clock));
  clock.wait_for_sleepers(1);
  controller->record_ack(40);
  EXPECT_EQ(rt.block_on(waiting.join()), rl::StopReason::acknowledged);
  auto expiring = controller->open_scope(50, clock.now() + 2s);
  auto lease2 = std::make_shared<rl::ReplayLease>(expiring.lease(1));
  auto waiting2 = rt.spawn("qz-wait2", lease2->wait_for_stop_before_send(clock));
  clock.wait_for_sleepers(1);
  clock.advance(2s);
  EXPECT_EQ(rt.block_on(waiting2.join()), rl::StopReason::expired);
}

TEST(Replace, RecoveryCodes) {
  namespace rp = qz_stream::replace;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  bool handoff = false;
  rp::RecoveryCheck check = [&] { return handoff; };
  EXPECT_EQ(rp::admission_cancel_code(check, flag), 0u);
  EXPECT_EQ(rp::admission_cancel_code(nullptr, nullptr), 0u);
  handoff = true;
  EXPECT_EQ(rp::admission_cancel_code(check, flag), 75u);
  handoff = false;
  flag->store(true);
  EXPECT_TRUE(rp::capture_failed(flag));
  EXPECT_EQ(rp::admission_cancel_code(nullptr, flag), 75u);
  EXPECT_FALSE(rp::return_replacement_or_close(std::nullopt, nullptr, flag).has_value());
}

}  // namespace
