#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>

#include "base/bounded_wait.hpp"
#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/reach.hpp"
#include "host/session/helpers.hpp"
#include "host/send/replay.hpp"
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

// Host endpoints on loopback with their own runtime, the viewers' endpoints made for them, and
// the endpoints closed and the runtime ended with the test.
struct LoopbackHost {
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 2});
  qz_net::Identity identity = qz_net::Identity::generate();
  qz_net::reach::HostEndpoints::Bound bound = qz_net::reach::HostEndpoints::bind_on(
      runtime.handle(), {boost::asio::ip::address_v4::loopback(), 0}, std::nullopt, identity, std::nullopt,
      std::nullopt);
  boost::asio::ip::udp::endpoint address = bound.endpoints.local_addrs().at(0);
  qz_net::quic::Endpoint client() {
    auto c = qz_net::quic::Endpoint::bind(runtime.executor(), {boost::asio::ip::address_v4::loopback(), 0});
    c.set_default_client_config(qz_net::client_config(identity.fingerprint(), qz_net::transport_config()));
    return c;
  }
  ~LoopbackHost() {
    bound.endpoints.close(0, "test over");
    runtime.block_on(bound.endpoints.wait_idle());
    (void)runtime.shutdown(std::chrono::milliseconds(2000));
  }
};

// A further connection the replacement wait does not hand on is closed with its own code and
// reason, on loopback and the wait's clock. A Team viewer's admission is the only one that can
// outlast its limit, and nobody at the host need have been asked: it is told that its
// authorization did not complete, not that a local approval timed out.
TEST(Replace, RefusedReplacementsAreClosedWithTheirReasons) {
  namespace rp = qz_stream::replace;
  namespace asio = boost::asio;
  struct Case {
    const char* what;
    bool support_role;
    bool opens_stream;  // with its first byte; the admission waits for more that never comes
    qz_base::Duration limit;  // the wait that runs out (0: none, the refusal is immediate)
    std::uint64_t code;
    std::string reason;
  };
  const Case cases[] = {
      {"a support session runs", true, false, 0s, 3, "support session already active"},
      {"no stream within 2 s", false, false, 2s, 0, "no streams"},
      {"an admission past its 15 s", false, true, 15s, 3, "managed authorization required"},
  };
  LoopbackHost host;
  auto& runtime = host.runtime;
  auto& bound = host.bound;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qz_base::ManualClock clock;
    auto [stop_tx, stop_rx] = qz_base::watch_channel<bool>(false);
    rp::WaitOptions options;
    options.clock = &clock;
    options.support_role = c.support_role;
    options.admission = [](qz_net::quic::Connection&, qz_net::quic::BiStream& first) -> asio::awaitable<bool> {
      std::array<std::uint8_t, 2> more{};
      co_await first.second.read_exact(more);
      co_return true;
    };
    auto waiting = runtime.spawn("qz-replacement",
                                 rp::wait_session_replacement_with_recovery(bound.endpoints.clone(), stop_rx, options));
    auto client = host.client();
    auto viewer = runtime.block_on(client.connect(host.address));
    std::optional<qz_net::quic::BiStream> stream;
    if (c.opens_stream) {
      stream = runtime.block_on(viewer.open_bi());
      const std::vector<std::uint8_t> tag(1, 6);
      runtime.block_on(stream->first.write_all(tag));
    }
    if (c.limit != 0s) {
      // The wait that is to run out has begun: its deadline is the earliest one left.
      qz_base::poll_bounded(
          "the wait's limit on its clock", [&] { return clock.next_deadline() == clock.now() + c.limit; },
          [&] {
            const auto next = clock.next_deadline();
            return next ? fmt::format("next deadline in {} ms",
                                      std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock.now()).count())
                        : std::string("no deadline");
          });
      clock.advance(c.limit);
    }
    const auto why = runtime.block_on(qz_base::bounded(viewer.closed(), fmt::format("the host's close ({})", c.what)));
    EXPECT_EQ(why.code(), c.code);
    EXPECT_EQ(why.reason(), c.reason);
    (void)stop_tx.send(true);
    EXPECT_FALSE(runtime.block_on(qz_base::bounded(waiting.join(), "the wait's end"))) << "nothing is handed on";
    client.close(0, "done");
  }
}

// When the serving wait takes no more connections (the grace after the last viewer left is over),
// a connection already under admission is admitted to the end and handed on: its viewer came
// within the grace, and cutting it off would read to it as a refusal. With nothing in hand the
// wait ends at once, and a stop still cuts an admission off.
TEST(Replace, AnAdmissionUnderWayWhenArrivalsEndIsFinished) {
  namespace rp = qz_stream::replace;
  namespace asio = boost::asio;
  struct Case {
    const char* what;
    bool connects;    // a viewer is under admission when the wait's end comes
    bool hard_stop;   // the end is a stop, not the end of arrivals
    bool handed_on;
  };
  const Case cases[] = {
      {"under admission as arrivals end", true, false, true},
      {"nobody under admission as arrivals end", false, false, false},
      {"under admission as the wait stops", true, true, false},
  };
  LoopbackHost host;
  auto& runtime = host.runtime;
  auto& bound = host.bound;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [stop_tx, stop_rx] = qz_base::watch_channel<bool>(false);
    auto [end_tx, end_rx] = qz_base::watch_channel<bool>(false);
    auto [release_tx, release_rx] = qz_base::watch_channel<bool>(false);
    auto admitting = std::make_shared<std::atomic<bool>>(false);
    rp::WaitOptions options;
    options.arrivals_end = end_rx;
    options.admission = [admitting, release = release_rx](qz_net::quic::Connection&,
                                                          qz_net::quic::BiStream&) mutable -> asio::awaitable<bool> {
      admitting->store(true);
      (void)co_await release.wait_for([](bool v) { return v; });
      co_return true;
    };
    auto waiting = runtime.spawn("qz-replacement",
                                 rp::wait_session_replacement_with_recovery(bound.endpoints.clone(), stop_rx, options));
    auto client = host.client();
    std::optional<qz_net::quic::Connection> viewer;
    if (c.connects) {
      viewer = runtime.block_on(client.connect(host.address));
      auto stream = runtime.block_on(viewer->open_bi());
      const std::vector<std::uint8_t> tag(1, 6);
      runtime.block_on(stream.first.write_all(tag));
      qz_base::poll_bounded("the viewer's admission to begin", [&] { return admitting->load(); },
                            [] { return std::string("not begun"); });
    }
    // A stop cuts the admission off while it still waits; the end of arrivals lets it finish.
    (void)(c.hard_stop ? stop_tx.send(true) : end_tx.send(true));
    if (!c.hard_stop) (void)release_tx.send(true);
    auto got = runtime.block_on(qz_base::bounded(waiting.join(), fmt::format("the wait's end ({})", c.what)));
    (void)release_tx.send(true);
    EXPECT_EQ(got.has_value(), c.handed_on);
    if (viewer && !c.handed_on) {
      const auto why = runtime.block_on(qz_base::bounded(viewer->closed(), "the host's close"));
      EXPECT_EQ(why.code(), 0u);
      EXPECT_EQ(why.reason(), "admission cancelled");
    }
    if (got) got->connection.close(0, "done");
    client.close(0, "done");
  }
}

}  // namespace
