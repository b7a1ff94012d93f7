/*
 * Checks the lease rules as plain functions on fixed numbers, then runs lease monitors on a manual
 * clock against test peers. The fixture makes a lease that begins at the clock's present time and
 * starts a monitor for it; the guard it gets back hands out views, which the tests question while
 * they move the clock. Views answer at once on the test's own thread, but monitors work on the
 * runtime's thread, so what they do is waited for with a real-time limit. The closing test, on
 * decoded frames shared between viewers, needs neither clock nor monitor.
 */
#include "host/managed/lease.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "host/managed/tests/fixtures.hpp"

#include "host/managed/decoded_ack.hpp"
#include "host/session/tests/test_peer.hpp"

namespace ms = qz_stream::managed_session;
using namespace std::chrono_literals;

namespace {

using qz_test::managed::error_of;

// Server time is 1000, expiry 31000 and renewal 20000 ms, as the wire form below spells out.
// Revision 0 is the lowest that validation takes; -1 is refused.
ms::ManagedLease good_lease() {
  auto l = qz_test::managed::lease(1000);
  l.revision = 0;
  return l;
}

// Each case spoils one field of a valid lease, so the message can only come from that field. The
// renewal time is tried on both sides of its limits: 60000 passes, 0 and 60001 do not. An expiry
// equal to the server time is refused too, since it leaves no lifetime.
TEST(ManagedLeaseRules, Validation) {
  struct Case {
    const char* name;
    std::function<void(ms::ManagedLease&)> change;
    std::string message;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"renew 60000", [](auto& l) { l.renew_after_ms = 60000; }, ""},
      {"version 2", [](auto& l) { l.version = 2; }, "unsupported managed configuration version 2"},
      {"bad session id", [](auto& l) { l.session_id = "a.b"; }, "invalid managed session_id"},
      {"bad user id", [](auto& l) { l.user_id = ""; }, "invalid managed user_id"},
      {"other host", [](auto& l) { l.host_id = "host-2"; },
       "controller lease target does not match managed host configuration"},
      {"other workspace", [](auto& l) { l.workspace_id = "ws-2"; },
       "controller lease target does not match managed host configuration"},
      {"view permission", [](auto& l) { l.permission = "view"; },
       "managed host refuses a lease without safe control permission"},
      {"negative revision", [](auto& l) { l.revision = -1; }, "controller returned an invalid lease lifetime"},
      {"expires at server time", [](auto& l) { l.expires_at = l.server_time; },
       "controller returned an invalid lease lifetime"},
      {"renew 60001", [](auto& l) { l.renew_after_ms = 60001; }, "controller returned an invalid lease lifetime"},
      {"renew 0", [](auto& l) { l.renew_after_ms = 0; }, "controller returned an invalid lease lifetime"},
  };
  for (const auto& c : cases) {
    // A fresh lease for each case keeps one change from leaking into the next. An empty message
    // stands for no error.
    ms::ManagedLease lease = good_lease();
    c.change(lease);
    EXPECT_EQ(error_of([&] { ms::validate_lease(lease, "ws-1", "host-1"); }), c.message) << c.name;
  }
}

// Comparing the whole text pins the key order as well as the values, so moving a field in the
// record breaks this test.
TEST(ManagedLeaseRules, WireFormKeepsKeyOrderAndLeavesOutEmptyOptionals) {
  ms::ManagedLease lease = good_lease();
  EXPECT_EQ(qz_base::json::encode(lease),
            R"({"version":1,"session_id":"s-1","workspace_id":"ws-1","host_id":"host-1","viewer_id":"v-1",)"
            R"("user_id":"u-1","permission":"control","clipboard":false,"revision":0,"server_time":1000,)"
            R"("expires_at":31000,"renew_after_ms":20000})");
  // Once true, the optional key appears between its neighbours, not at the end.
  lease.local_approval_required = true;
  EXPECT_NE(qz_base::json::encode(lease).find(R"("clipboard":false,"local_approval_required":true,"revision")"),
            std::string::npos);
  // The frame has its four known keys and one more, x. The first 14 characters are exactly
  // "unknown field ", so the rest of the message is left open.
  EXPECT_EQ(error_of([] { (void)qz_base::json::decode<ms::AuthFrame>(R"({"version":1,"grant_id":"g","grant_token":"t","viewer_signature":"s","x":1})"); })
                .substr(0, 14),
            "unknown field ");
}

TEST(ManagedLeaseRules, FrameLengthsAndAuthFrames) {
  // Writes n as the four header bytes, highest first: 4096 is 0x1000 and becomes 00 00 10 00. The
  // result is the error text, empty when the length is accepted.
  auto length = [](std::uint32_t n) {
    const std::array<std::uint8_t, 4> h{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    return error_of([&] { (void)ms::frame_length(h); });
  };
  // Both ends of the range are accepted, 1 and 4096; their neighbours outside it, 0 and 4097, are
  // refused.
  EXPECT_EQ(length(1), "");
  EXPECT_EQ(length(4096), "");
  EXPECT_EQ(length(0), "managed authentication frame length is invalid");
  EXPECT_EQ(length(4097), "managed authentication frame length is invalid");
  EXPECT_EQ(length(0xffffffff), "managed authentication frame length is invalid");

  // The grant id is at its greatest length, and the upper-case token shows that hexadecimal digits
  // of either case pass.
  ms::AuthFrame frame{1, std::string(128, 'g'), std::string(64, 'A'), std::string(128, 'b')};
  EXPECT_EQ(error_of([&] { ms::validate_auth_frame(frame); }), "");
  // The short signature has an even number of proper hexadecimal digits, so its length alone is at
  // fault, though the message speaks of an invalid value.
  struct Case {
    std::function<void(ms::AuthFrame&)> change;
    std::string message;
  } cases[] = {
      {[](auto& f) { f.version = 2; }, "unsupported managed configuration version 2"},
      {[](auto& f) { f.grant_id = std::string(129, 'g'); }, "invalid managed grant_id"},
      {[](auto& f) { f.grant_token = std::string(63, 'a'); }, "invalid managed grant_token"},
      {[](auto& f) { f.viewer_signature = std::string(126, 'a'); },
       "managed viewer signature must be 128 hexadecimal characters: invalid hexadecimal value"},
  };
  for (const auto& c : cases) {
    ms::AuthFrame f = frame;
    c.change(f);
    EXPECT_EQ(error_of([&] { ms::validate_auth_frame(f); }), c.message);
  }
}

// The times are in milliseconds: 31000 - 1000 gives 30 s, while a span of 60.5 s comes out as 60
// s.
TEST(ManagedLeaseRules, TimeToLive) {
  EXPECT_EQ(ms::lease_ttl(1000, 31000), 30s);
  EXPECT_EQ(ms::lease_ttl(0, 60'500), 60s);
  EXPECT_EQ(error_of([] { (void)ms::lease_ttl(5, 5); }), "controller returned an expired lease");
  // This difference does not fit in 64 signed bits; wrapped, it would be -1 and pass for an
  // ordinary expired lease. It has an error of its own instead.
  EXPECT_EQ(error_of([] { (void)ms::lease_ttl(INT64_MIN, INT64_MAX); }), "invalid controller lease time");
  // Renewal: as asked, or at half the lifetime when the asked time would come too late.
  EXPECT_EQ(ms::renew_delay(20'000, 30s), 20s);
  // Waiting 30 s would renew a 30 s lease at the moment it ends, so half of it, 15 s, is used. The
  // 20 s above leave 10 s to spare and stay as asked.
  EXPECT_EQ(ms::renew_delay(30'000, 30s), 15s);
  EXPECT_EQ(ms::renew_delay(60'000, 60s), 30s);
}

// A lease ends when either its lifetime since the anchor has passed or the wall clock has reached
// its expiry, whichever comes first.
TEST(ManagedLeaseRules, ExpiryOnEitherClock) {
  qz_base::ManualClock clock;
  const auto anchor = ms::ClockSample::now(clock);
  const std::int64_t expires = clock.unix_ms() + 30'000;
  // Both limits lie 30 s ahead, so nothing has run out yet.
  EXPECT_FALSE(ms::lease_expired(clock, anchor, 30s, expires));
  clock.suspend(30s);  // the boot clock and the wall clock move, the monotonic one does not
  EXPECT_TRUE(ms::lease_expired(clock, anchor, 30s, expires));

  qz_base::ManualClock wall;
  const auto a2 = ms::ClockSample::now(wall);
  // Only the wall clock is moved, so the lifetime counted from the anchor is not used up; an
  // expiry 1 ms in the past is enough by itself.
  wall.set_unix(wall.unix_now() + 10s);
  EXPECT_TRUE(ms::lease_expired(wall, a2, 30s, wall.unix_ms() - 1));
  // An anchor after now (a boot clock going backwards) counts as expired.
  EXPECT_TRUE(ms::lease_expired(wall, ms::ClockSample{a2.secs + 5, 0}, 30s, wall.unix_ms() + 10'000));
}

// Runs monitors on one worker thread. Tests own the guards, so the guards go before the fixture's
// members do.
class LeaseViewTest : public ::testing::Test {
 protected:
  LeaseViewTest() : rt_(qz_base::Runtime::multi_thread({.name = "qz-lease-test", .workers = 1})) {}

  ms::ManagedLeaseGuard start(std::int64_t lifetime_ms, bool team_owner = true) {
    return start_on(peer_, lifetime_ms, team_owner, {});
  }
  // Server time, expiry, anchor and deadline are all taken from the manual clock without moving it
  // in between, so they agree: with 30'000, both the lifetime and the wall-clock expiry are 30 s
  // away.
  ms::ManagedLeaseGuard start_on(std::shared_ptr<qz_test::TestPeer> peer, std::int64_t lifetime_ms, bool team_owner,
                                 std::function<void()> on_waiting) {
    // Nothing listens there: the end request fails at once.
    auto policy = qz_test::managed::policy("http://127.0.0.1:9/");
    ms::ManagedLease lease = good_lease();
    lease.team_owner = team_owner;
    lease.server_time = clock_.unix_ms();
    lease.expires_at = lease.server_time + lifetime_ms;
    // This state is shared with the monitor on the worker thread, so it is filled in completely
    // before the monitor starts.
    auto state = std::make_shared<ms::LeaseState>();
    state->anchor = ms::ClockSample::now(clock_);
    state->lifetime = ms::lease_ttl(lease.server_time, lease.expires_at);
    state->expires_at = lease.expires_at;
    return ms::start_lease_monitor({.peer = std::move(peer),
                                    .policy = policy,
                                    .channel_binding = binding_hex(),
                                    .lease = lease,
                                    .anchor = state->anchor,
                                    .lifetime = state->lifetime,
                                    .deadline = clock_.now() + state->lifetime,
                                    .state = state,
                                    .clock = &clock_,
                                    .on_waiting = std::move(on_waiting)},
                                   rt_.handle());
  }
  // These 64 digits are the hexadecimal form of 32 bytes of 0x77, the binding that the
  // owner-control test fills in by hand. Change both together.
  static std::string binding_hex() { return std::string(64, '7'); }

  qz_base::ManualClock clock_;
  std::shared_ptr<qz_test::TestPeer> peer_ = std::make_shared<qz_test::TestPeer>();
  // Declared last and so destroyed first, while the clock that the monitors hold by plain pointer
  // still exists.
  qz_base::Runtime rt_;
};

TEST_F(LeaseViewTest, RemainingIsBoundedByBothClocks) {
  auto guard = start(30'000);
  const auto view = guard.authorization_view();
  const auto sample = view.live_sample();
  EXPECT_LE(sample.remaining, 30s);
  EXPECT_GT(sample.remaining, 29s);
  clock_.set_unix(clock_.unix_now() + 20s);  // the wall clock runs ahead: 10 s left by it
  EXPECT_LE(view.remaining().remaining, 10s);
  const auto proof = view.live_proof();
  EXPECT_EQ(proof.identity->user_id, "u-1");
  // The earlier sample was taken before the wall clock jumped 20 s, yet both carry the same
  // expiry: the jump shortens what remains, not the expiry itself.
  EXPECT_EQ(proof.expires_at, sample.expires_at);
}

TEST_F(LeaseViewTest, DroppedGuardRevokesEveryViewAtOnce) {
  // Held in an optional so that the guard can be dropped while a view taken from it lives on.
  std::optional<ms::ManagedLeaseGuard> guard(start(30'000));
  const auto view = guard->authorization_view();
  guard.reset();
  // There is no waiting here: the view must know of the revocation as soon as the guard is gone,
  // before the monitor has had a turn.
  EXPECT_EQ(error_of([&] { (void)view.live_sample(); }), "managed authorization revoked");
  EXPECT_EQ(error_of([&] { (void)view.live_proof(); }), "managed authorization revoked");
}

TEST_F(LeaseViewTest, OwnerControlNeedsTheOwnerTheSessionAndTheBinding) {
  std::array<std::uint8_t, 32> binding{};
  // Equals the channel binding given to the monitor, which has it in hexadecimal form.
  binding.fill(0x77);
  std::array<std::uint8_t, 32> other{};
  auto owner = start(30'000, true);
  EXPECT_TRUE(owner.authorization_view().owner_control_matches("s-1", binding));
  EXPECT_FALSE(owner.authorization_view().owner_control_matches("s-2", binding));
  EXPECT_FALSE(owner.authorization_view().owner_control_matches("s-1", other));
  // Session and binding still match here; only team_owner differs. A view with no lease behind it,
  // tried last, also answers false rather than throwing.
  auto member = start(30'000, false);
  EXPECT_FALSE(member.authorization_view().owner_control_matches("s-1", binding));
  EXPECT_FALSE(ms::ManagedLeaseView().owner_control_matches("s-1", binding));
}

// Waits, yielding, until `done` holds; false after a generous while. Neither the peer nor the
// clock offers one wait for what these tests look for.
bool eventually(const std::function<bool()>& done) {
  // Measured in real time, because the manual clock stands still unless a test moves it.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::yield();
  }
  // One last look, in case the condition came true after the final check in the loop.
  return done();
}

// A suspend past the lease's end: the view says "expired" at once, and still once the monitor has
// found it out too, turned the lease off and closed the connection.
TEST_F(LeaseViewTest, ALeasePastItsTimeSaysSoBeforeAndAfterItsMonitorClosesTheConnection) {
  auto guard = start(30'000);
  const auto view = guard.authorization_view();
  // 31 s is past the 30 s lease by both its lifetime and its wall-clock expiry.
  clock_.suspend(31s);
  EXPECT_EQ(error_of([&] { (void)view.live_sample(); }), "managed authorization expired");
  clock_.advance(250ms);  // the monitors' shared tick, should the monitor be parked on it
  ASSERT_TRUE(eventually([&] { return peer_->is_closed(); })) << "the monitor did not close the connection";
  EXPECT_EQ(peer_->closed_with(), std::make_pair(std::uint64_t{0}, std::string("managed lease expired")));
  // The monitor has now turned the lease off, but the reason must stay "expired" and not become
  // "revoked", which is the answer for a dropped guard.
  EXPECT_EQ(error_of([&] { (void)view.live_sample(); }), "managed authorization expired");
  EXPECT_EQ(error_of([&] { (void)view.live_proof(); }), "managed authorization expired");
}

// All idle monitors of a clock share one tick: it must close exactly the connections whose lease
// ran out, keep looking at the others, and start again for monitors that come after it went idle.
TEST_F(LeaseViewTest, OneTickClosesOnlyTheLeasesThatRanOut) {
  auto short_peer = std::make_shared<qz_test::TestPeer>();
  auto long_peer = std::make_shared<qz_test::TestPeer>();
  // The monitor's callback counts here by reference, possibly from the worker thread, so the
  // counter is atomic and is declared before the guard.
  std::atomic<int> long_waits{0};
  std::optional<ms::ManagedLeaseGuard> short_guard(start_on(short_peer, 30'000, true, {}));
  std::optional<ms::ManagedLeaseGuard> long_guard(start_on(long_peer, 60'000, true, [&] { ++long_waits; }));
  // The clock must have a sleeper before it is advanced, or the advance would wake nobody and the
  // test would wait in vain.
  ASSERT_TRUE(eventually([&] { return long_waits.load() >= 1 && clock_.sleepers() >= 1; }));

  // The wall clock passes the first lease's end but not the second's; no timer is due.
  clock_.set_unix(clock_.unix_now() + 45s);
  // Read before the tick, so that a higher count afterwards shows the second monitor has looked at
  // its lease and gone back to waiting.
  const int seen = long_waits.load();
  clock_.advance(250ms);
  ASSERT_TRUE(eventually([&] { return short_peer->is_closed(); }));
  EXPECT_EQ(short_peer->closed_with(), std::make_pair(std::uint64_t{0}, std::string("managed lease expired")));
  ASSERT_TRUE(eventually([&] { return long_waits.load() > seen; }));
  // Checked only after the second monitor has been round again; any earlier, an open connection
  // would prove nothing.
  EXPECT_FALSE(long_peer->is_closed());
  EXPECT_NO_THROW((void)long_guard->authorization_view().live_sample());

  // Once every monitor has gone, the tick stops; a later monitor gets one again.
  short_guard.reset();
  long_guard.reset();
  // Each round looks for sleepers first and moves the clock one tick only if some are left, so the
  // monitors that lost their guards get the ticks they need to finish.
  ASSERT_TRUE(eventually([&] {
    if (clock_.sleepers() == 0) return true;
    clock_.advance(250ms);
    return false;
  }));
  auto late_peer = std::make_shared<qz_test::TestPeer>();
  std::atomic<int> late_waits{0};
  auto late_guard = start_on(late_peer, 30'000, true, [&] { ++late_waits; });
  // The sleepers had fallen to none, so one being there again shows that the tick was restarted
  // for this monitor.
  ASSERT_TRUE(eventually([&] { return late_waits.load() >= 1 && clock_.sleepers() >= 1; }));
  // The suspend takes the lease past its end, and the advance after it lets the tick fire so that
  // the monitor finds out.
  clock_.suspend(31s);
  clock_.advance(250ms);
  ASSERT_TRUE(eventually([&] { return late_peer->is_closed(); }));
  EXPECT_EQ(late_peer->closed_with(), std::make_pair(std::uint64_t{0}, std::string("managed lease expired")));
}

// The slowest viewer decides: with 7 and 9 decoded, frame 7 is shared by both but frame 8 is not.
TEST(SharedDecodedAck, EveryViewerMustHaveDecoded) {
  auto fb = [](std::optional<std::uint64_t> decoded) {
    auto f = std::make_shared<qz_host::linux::Feedback>();
    f->highest_decoded = decoded;
    return f;
  };
  const std::vector<std::shared_ptr<qz_host::linux::Feedback>> both{fb(7), fb(9)};
  EXPECT_EQ(ms::shared_decoded_ack(both, 7), std::make_pair(true, std::uint64_t{7}));
  EXPECT_FALSE(ms::shared_decoded_ack(both, 8).first);
  // A viewer that has reported no decoded frame holds back even frame 1.
  const std::vector<std::shared_ptr<qz_host::linux::Feedback>> silent{fb(9), fb(std::nullopt)};
  EXPECT_FALSE(ms::shared_decoded_ack(silent, 1).first);
  // With no viewers the answer is false, although "every viewer" would hold of an empty list.
  EXPECT_FALSE(ms::shared_decoded_ack({}, 0).first);
}

}  // namespace
