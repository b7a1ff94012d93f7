/*
 * Checks when a broken session may come back and how long it waits, from the error predicates up
 * to the retry functions. A close or failed dial enters as an error chain; DesktopRecovery turns
 * the peer's code 75 into a 60 s window, and ManagedAttempts adds the initial authorization and
 * host-recovery grace clocks. The retry functions read that shared state, so a test sets the
 * picture, lease and clock starts before calling them. They answer with a pause, no retry, or an
 * exception for a spent window. Time is passed in or comes from a ManualClock.
 */
#include "client/session/recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/runtime.hpp"
#include "client/connect/reach.hpp"
#include "client/session/capture_epoch.hpp"
#include "client/session/controls.hpp"
#include "client/session/managed.hpp"
#include "net/quic/error.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qz_client::recovery;
namespace quic = qz_net::quic;
namespace reach = qz_net::reach;

// The grace is 60 s and its end is exclusive. One nanosecond before the end still returns 1ns; at
// exactly 60 s the result is empty, not a zero duration, so a caller can tell "over" from "some
// time left" by the optional alone.
TEST(Recovery, GraceRemaining) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  EXPECT_EQ(recovery_grace_remaining(start, start + 59500ms), std::chrono::nanoseconds(500ms));
  EXPECT_EQ(recovery_grace_remaining(start, start + 60s - 1ns), 1ns);
  EXPECT_FALSE(recovery_grace_remaining(start, start + 60s));
  EXPECT_FALSE(recovery_grace_remaining(start, start + 61s));
  EXPECT_EQ(recovery_grace_remaining(start, start), std::chrono::nanoseconds(60s));
}

// Returns the close itself, not wrapped, with the peer's application close as the default kind.
// Passing LocallyClosed keeps the code but changes who closed, which is how the rows separate the
// host's 77 or 75 from one sent by this side.
quic::ConnectionError closed(std::uint64_t code, quic::CloseKind kind = quic::CloseKind::ApplicationClosed) {
  return quic::ConnectionError(kind, code, "bye");
}

// Runs two predicates over the same errors. In this table they are never both true, but both may
// be false: code 75, a changed identity and a rejected handshake are neither an unavailable
// desktop nor a failure worth another dial.
TEST(Recovery, Classification) {
  struct Case {
    const char* name;
    // Held by pointer because a qz_base::Error member would slice a ConnectionError or
    // HandshakeRejected down to its base, and a check by type would then miss it.
    std::shared_ptr<const qz_base::Error> error;  // keeps the outermost level's type
    bool desktop_unavailable, retryable;
  };
  // The chain is built on a StreamError and is given no ConnectionError, so there is no close code
  // to find and both predicates must say no.
  const qz_base::Error deep77 = qz_base::Error("read frame", qz_base::Error("stream read", quic::StreamError::closed().context("x")));
  // The ConnectUnavailable rows show that its cause matters. Alone or over code 78 it stays
  // retryable, over code 77 it counts as an unavailable desktop instead, and over
  // HostIdentityChanged it is neither.
  const Case cases[] = {
      {"code 77", closed(77).clone(), true, false},
      {"code 75", closed(75).clone(), false, false},
      {"code 78", closed(78).clone(), false, false},
      {"77 closed by this side", closed(77, quic::CloseKind::LocallyClosed).clone(), false, false},
      {"77 under a stream read", qz_base::Error("stream read", closed(77)).clone(), true, false},
      {"77 several causes deep", qz_base::Error("session", qz_base::Error("write control", qz_base::Error("stream write", closed(77)))).clone(), true, false},
      {"a stream error without a close", deep77.clone(), false, false},
      {"the connection layer's own kind", qz_base::Error("reconnect", reach::HostDesktopUnavailable()).clone(), true, false},
      {"no candidate", qz_base::Error("reconnect", reach::ConnectUnavailable()).clone(), false, true},
      {"no candidate, the last one closed with 77",
       qz_base::Error("reconnect", reach::ConnectUnavailable(qz_base::Error("stream read", closed(77)))).clone(), true,
       false},
      {"no candidate, the last one closed with 78",
       qz_base::Error("reconnect", reach::ConnectUnavailable(closed(78))).clone(), false, true},
      {"no candidate after an identity change",
       reach::ConnectUnavailable(reach::HostIdentityChanged()).clone(), false, false},
      {"identity changed", qz_base::Error("reconnect", reach::HostIdentityChanged()).clone(), false, false},
      {"handshake rejected", reach::HandshakeRejected().clone(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_desktop_unavailable_error(*c.error), c.desktop_unavailable) << c.name;
    EXPECT_EQ(retryable_recovery_connect_error(*c.error), c.retryable) << c.name;
  }
}

// The host's refusal as the dial race reports it: the candidate, then the close's own text.
TEST(Recovery, ASupportHostStillServingTheSessionIsToldApart) {
  // The close is flattened into the text of HostRefused, so no ConnectionError remains in the
  // chain. The code and the reason can be read only from the message here, unlike in the
  // classification rows above.
  auto refused = [](std::uint64_t code, const char* reason) {
    return qz_base::Error("host refused the connection",
                          reach::with_kind<reach::HostRefused>("192.0.2.1:7000: " +
                                                               quic::ConnectionError(quic::CloseKind::ApplicationClosed, code, reason).message()));
  };
  struct Case {
    const char* name;
    qz_base::Error error;
    bool still_served;
  };
  // Three things must hold together: the HostRefused type, code 3 and the reason's words. The
  // first row has them, and each later row takes one away: the reason, then the code, then the
  // type.
  const Case cases[] = {
      {"the session is still served", refused(3, "support session already active"), true},
      {"another support refusal", refused(3, "support reconnect expired"), false},
      {"the same words under another code", refused(0, "support session already active"), false},
      {"the words without the refusal",
       qz_base::Error(R"(code 3, reason "support session already active")", reach::ConnectUnavailable()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(support_session_still_served(c.error), c.still_served) << c.name;
}

// ---- desktop recovery ------------------------------------------------------------------------

const auto t0 = qz_base::Instant{} + 1000s;

// A window starts only if recovery is enabled, the close came from the peer as an application
// close, and its code is 75. The close may lie beneath other errors, as in the stream write row.
TEST(DesktopRecovery, OnlyTheHostsRequestOnAnEnabledSessionStartsTheWindow) {
  struct Case {
    const char* name;
    bool enabled;
    std::shared_ptr<const qz_base::Error> error;
    bool starts;
  };
  const Case cases[] = {
      {"75 from the peer", true, closed(75).clone(), true},
      {"75 under a stream write", true, qz_base::Error("write control", qz_base::Error("stream write", closed(75))).clone(), true},
      {"75 before the first picture", false, closed(75).clone(), false},
      {"75 closed by this side", true, closed(75, quic::CloseKind::LocallyClosed).clone(), false},
      {"77: the desktop is gone, no handoff", true, closed(77).clone(), false},
      {"a reset", true, closed(0, quic::CloseKind::Reset).clone(), false},
  };
  for (const auto& c : cases) {
    // A fresh object for each row, because a started window stays in it and would give later rows
    // a deadline they did not earn.
    DesktopRecovery r;
    EXPECT_EQ(r.observe_error(c.enabled, *c.error, t0), c.starts) << c.name;
    EXPECT_EQ(r.deadline().has_value(), c.starts) << c.name;
    // A row whose outermost error is the close itself goes through observe_close as well. For the
    // wrapped row the cast gives null, since it looks at the outer object and not at the causes.
    if (const auto* conn = dynamic_cast<const quic::ConnectionError*>(c.error.get())) {
      // A second object, so the deadline checked below can come only from observe_close and not
      // from the observe_error call before it.
      DesktopRecovery by_close;
      EXPECT_EQ(by_close.observe_close(c.enabled, *conn, t0), c.starts) << c.name;
      EXPECT_EQ(by_close.deadline().has_value(), c.starts) << c.name;
    }
  }
}

TEST(DesktopRecovery, TheWindowIsSixtySecondsFromTheFirstRequest) {
  DesktopRecovery r;
  // A 77 before any 75 is no reason to come back: nothing runs yet.
  EXPECT_FALSE(r.retry_close(closed(77), t0));
  EXPECT_FALSE(r.retry_unavailable(closed(77), t0));
  // With no window started, remaining returns empty. After a window has expired it throws instead,
  // so an empty result means "no recovery" and not "too late".
  EXPECT_FALSE(r.remaining(t0));
  // require_remaining treats a missing window as an error. EXPECT_THROW also accepts a derived
  // type and gives no access to the exception, so the inner catch checks the text and then
  // rethrows for the outer check.
  EXPECT_THROW(
      {
        try {
          (void)r.require_remaining(t0);
        } catch (const qz_base::Error& e) {
          EXPECT_STREQ(e.what(), "authenticated desktop recovery marker missing");
          throw;
        }
      },
      qz_base::Error);

  // ASSERT rather than EXPECT, because the deadline and the table below mean nothing without a
  // running window.
  ASSERT_TRUE(r.observe_close(true, closed(75), t0));
  // A second request 30 s later does not move the start.
  ASSERT_TRUE(r.observe_close(true, closed(75), t0 + 30s));
  // Had the second request moved the start, the deadline would be t0 + 90s.
  EXPECT_EQ(r.deadline(), t0 + 60s);

  struct At {
    std::chrono::nanoseconds after;
    std::optional<std::chrono::nanoseconds> left;  // none: expired
  };
  // Covers both sides of the end: 1ns before it there is still 1ns left, and at exactly 60 s the
  // window is already expired.
  const At table[] = {{0s, 60s}, {30s, 30s}, {60s - 1ns, 1ns}, {60s, std::nullopt}, {61s, std::nullopt}};
  for (const auto& at : table) {
    const auto now = t0 + at.after;
    SCOPED_TRACE(at.after.count());
    // Inside the window the five calls agree on the time left. The retry_ calls return that
    // remainder, not a pause; the fixed 2 s wait appears only in the Team functions tested further
    // down.
    if (at.left) {
      EXPECT_EQ(r.remaining(now), at.left);
      EXPECT_EQ(r.require_remaining(now), *at.left);
      EXPECT_EQ(r.retry_close(closed(77), now), at.left);
      EXPECT_EQ(r.retry_unavailable(qz_base::Error("read frame", closed(77)), now), at.left);
      EXPECT_EQ(r.retry_unavailable(reach::HostDesktopUnavailable(), now), at.left);
    } else {
      // Past the end the calls split: remaining and require_remaining throw
      // DesktopRecoveryExpired, while the retry_ calls return empty. A caller of the retry_ calls
      // therefore learns that it should not return, but not that a window ran out.
      EXPECT_THROW((void)r.remaining(now), DesktopRecoveryExpired);
      EXPECT_THROW((void)r.require_remaining(now), DesktopRecoveryExpired);
      EXPECT_FALSE(r.retry_close(closed(77), now));
      EXPECT_FALSE(r.retry_unavailable(closed(77), now));
    }
    // Only an unavailable desktop is worth coming back for inside the window.
    EXPECT_FALSE(r.retry_close(closed(76), now));
    // The right code with the wrong origin: a 77 sent by this side says nothing about the host's
    // desktop.
    EXPECT_FALSE(r.retry_close(closed(77, quic::CloseKind::LocallyClosed), now));
    EXPECT_FALSE(r.retry_unavailable(closed(3), now));
  }
}

// A step on the manual clock that needs `need`, bounded by a window started `started_ago` ago.
std::string run_step(std::optional<std::chrono::seconds> started_ago, std::chrono::seconds need) {
  // Declared before the runtime, as is r, so both are destroyed after it. The coroutines hold
  // references to them while they run on the worker.
  qz_base::ManualClock clock;
  DesktopRecovery r;
  // Back-dates the request instead of moving the clock: started 57 s ago, the window has 3 s left
  // now. Without started_ago no window exists and the step runs unbounded.
  if (started_ago) (void)r.observe_close(true, closed(75), clock.now() - *started_ago);
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-recovery-test", .workers = 1});
  auto step = [](qz_base::ManualClock& c, std::chrono::seconds d) -> boost::asio::awaitable<int> {
    co_await qz_base::sleep_for(c, d);
    co_return 7;
  };
  auto bounded = [](const DesktopRecovery& r, qz_base::ManualClock& c,
                    boost::asio::awaitable<int> s) -> boost::asio::awaitable<std::string> {
    // Turns the expiry into text inside the coroutine, so the result has one type. The suffix
    // tells the two expiries apart: a window that ran out during the step has TimedOut in its
    // chain, and one that was over beforehand does not.
    try {
      co_return std::to_string(co_await within_desktop_recovery(r, c, "local approval", std::move(s)));
    } catch (const DesktopRecoveryExpired& e) {
      co_return std::string(e.what()) + (qz_base::has<qz_base::TimedOut>(e) ? " (timed out)" : "");
    }
  };
  auto task = rt.spawn("step", bounded(r, clock, step(clock, need)));
  // Time moves only once the step (and the window's limit, when one runs) are parked, and only
  // to the first of the two: woken together, the step's result would win.
  if (!started_ago || *started_ago < 60s) {
    // Two sleepers are the step and the window's limit; without a window there is only the step. A
    // window 60 s old is kept out of this branch because the step is refused at once and no
    // sleeper would arrive.
    clock.wait_for_sleepers(started_ago ? 2 : 1);
    // Started 10 s ago with 4 s needed, the clock moves min(4, 50) = 4 s and the step finishes.
    // Started 57 s ago, it moves min(4, 3) = 3 s and the limit fires first.
    clock.advance(started_ago ? std::min<std::chrono::seconds>(need, 60s - *started_ago) : need);
  }
  return rt.block_on(task.join());
}

TEST(DesktopRecovery, StepsAreBoundedByWhatIsLeftOfTheWindow) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> started_ago;
    std::chrono::seconds need;
    std::string outcome;
  };
  // The outcome "7" is the step's own result passed through. In the third row the name "local
  // approval" given to within_desktop_recovery shows up in the message; in the last row it does
  // not, since the window was over before the step.
  const Case cases[] = {
      {"no recovery: unbounded", std::nullopt, 600s, "7"},
      {"done in time", 10s, 4s, "7"},
      {"3 s left, 4 s needed", 57s, 4s, "authenticated desktop recovery expired during local approval: timed out (timed out)"},
      {"window already over", 60s, 1s, "authenticated desktop recovery expired"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_step(c.started_ago, c.need), c.outcome) << c.name;
}


// ---- a Team session's media close and failed dial --------------------------------------------

std::string ms_text(const std::optional<std::chrono::nanoseconds>& pause) {
  // Keeps "0 ms" apart from "none": the first means dial again at once, the second means no retry.
  // The cast drops fractions of a millisecond.
  return pause ? fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(*pause).count()) : "none";
}

// The window's start before t0, or none when no window runs.
void start_window(qz_client::linux::ManagedAttempts& a, std::optional<std::chrono::seconds> ago) {
  if (ago) {
    // Starts the window in the past, so 59s leaves 1 s at t0 and 61s is already spent. A failed
    // ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(a.recovery.observe_close(true, closed(75), t0 - *ago));
  }
}

TEST(TeamRecovery, AMediaCloseReconnectsForAHandoffOrAnUnavailableDesktopInsideTheWindow) {
  struct Case {
    const char* name;
    bool picture;
    std::optional<std::chrono::seconds> window_ago;
    std::uint64_t code;
    std::string outcome;  // the pause, "none", or the failure
  };
  // The pause is 0 for the handoff that starts the window, and otherwise 2 s cut to what is left:
  // 10 s in gives 2000 ms, 59 s in gives 1000 ms. Code 77 never starts a window, and a 75 after a
  // spent one throws instead of starting another.
  const Case cases[] = {
      {"a handoff after a picture starts the window: at once", true, std::nullopt, 75, "0 ms"},
      {"a handoff before any picture is no handoff", false, std::nullopt, 75, "none"},
      {"a second handoff inside the window waits", true, 10s, 75, "2000 ms"},
      {"the desktop not back yet, 1 s left", true, 59s, 77, "1000 ms"},
      {"an unavailable desktop without a window", true, std::nullopt, 77, "none"},
      {"an orderly close", true, 10s, 0, "none"},
      {"a handoff once the window is spent", true, 61s, 75, "authenticated desktop recovery expired"},
  };
  for (const auto& c : cases) {
    qz_client::linux::ManagedAttempts a;
    // Stands for the enabled condition of the window: without a delivered picture, code 75 is not
    // taken as a handoff.
    a.picture_delivered = c.picture;
    start_window(a, c.window_ago);
    const auto close = closed(c.code);
    std::string out;
    try {
      out = ms_text(qz_client::linux::desktop_handoff_on_close(a, &close, t0, false));
    } catch (const qz_base::Error& e) {
      out = e.what();
    }
    EXPECT_EQ(out, c.outcome) << c.name;
    // The grace clock starts exactly when a pause is returned. Neither "none" nor the expiry may
    // leave it running, or a later dial could be retried inside a grace that no reconnect began.
    EXPECT_EQ(a.recovery_start.has_value(), c.outcome.ends_with(" ms")) << c.name << ": the host-recovery grace clock";
  }
  // The capture control reader's close reconnects the same way but leaves the grace clock alone.
  qz_client::linux::ManagedAttempts a;
  a.picture_delivered = true;
  const auto handoff = closed(75);
  EXPECT_EQ(ms_text(qz_client::linux::desktop_handoff_on_close(a, &handoff, t0, true)), "0 ms");
  // The last argument, true here, marks the capture control reader's close. The pause is the same
  // as for the media close, but recovery_start stays empty.
  EXPECT_FALSE(a.recovery_start);
}

TEST(TeamRecovery, AFailedDialIsRetriedOnlyInsideOneOfItsWindows) {
  const auto unreachable = qz_base::Error("dial", reach::ConnectUnavailable());
  // The identity change lies two levels down, so the refusal has to come from the whole cause
  // chain.
  const auto other_host = qz_base::Error("dial", qz_base::Error("race", reach::HostIdentityChanged()));
  const auto unavailable = qz_base::Error("dial", reach::HostDesktopUnavailable());
  struct Case {
    const char* name;
    qz_base::Error failure;
    // Ages before t0 of three separate clocks: the desktop recovery window, the initial
    // authorization budget and the host-recovery grace. An empty value leaves that clock stopped.
    std::optional<std::chrono::seconds> window_ago, initial_ago, grace_ago;
    bool lease_held;
    std::string outcome;
  };
  // The clocks end differently. A spent recovery window (61 s) or initial budget (31 s of 30)
  // throws, while a spent grace gives "none". The grace also needs lease_held: 10 s in without it
  // is no retry. The changed identity row has all three clocks running and still gets none.
  const Case cases[] = {
      {"no window runs", unreachable, {}, {}, {}, true, "none"},
      {"inside a recovery window", unreachable, 10s, {}, {}, true, "2000 ms"},
      {"a changed identity is never followed", other_host, 10s, 29s, 10s, true, "none"},
      {"the desktop not back yet", unavailable, 10s, {}, {}, true, "2000 ms"},
      {"the initial budget's last second", unreachable, {}, std::chrono::seconds(29), {}, false, "1000 ms"},
      {"the initial budget spent", unreachable, {}, 31s, {}, false, "initial Team authorization retry timed out"},
      {"the host-recovery grace", unreachable, {}, {}, 50s, true, "2000 ms"},
      {"the grace spent", unreachable, {}, {}, 61s, true, "none"},
      {"a grace clock before any authorization", unreachable, {}, {}, 10s, false, "none"},
      {"the recovery window spent", unreachable, 61s, {}, {}, true, "authenticated desktop recovery expired"},
  };
  for (const auto& c : cases) {
    qz_client::linux::ManagedAttempts a;
    a.picture_delivered = true;
    a.lease_held = c.lease_held;
    start_window(a, c.window_ago);
    if (c.initial_ago) a.initial_start = t0 - *c.initial_ago;
    if (c.grace_ago) a.recovery_start = t0 - *c.grace_ago;
    std::string out;
    try {
      // The last argument tells whether a window was already running before this failure, so it is
      // taken from the same state just prepared.
      out = ms_text(qz_client::linux::team_dial_retry(a, c.failure, t0, a.recovery.started()));
    } catch (const qz_base::Error& e) {
      out = e.what();
    }
    EXPECT_TRUE(out.starts_with(c.outcome)) << c.name << ": " << out;  // a failure goes on with its causes
  }
  // A host's handoff reported by the dial itself starts the window and dials again at once.
  qz_client::linux::ManagedAttempts a;
  a.picture_delivered = true;
  // Passes false because no window runs yet. The 75 beneath "dial" starts one, which is why the
  // pause is 0 ms and started() is true afterwards.
  EXPECT_EQ(ms_text(qz_client::linux::team_dial_retry(a, qz_base::Error("dial", closed(75)), t0, false)), "0 ms");
  EXPECT_TRUE(a.recovery.started());
}

// ---- control setup, the loop head and the media phase's control writes --------------------------

TEST(TeamRecovery, AFailedControlSetupComesBackByItsRows) {
  // A lost path beneath a setup error, with neither 75 nor 77. Such a failure comes back through
  // the host-recovery grace, not by starting the desktop window.
  const auto lost = qz_base::Error("open control stream", closed(0, quic::CloseKind::Reset));
  struct Case {
    const char* name;
    bool team;
    qz_base::Error failure;
    std::optional<std::chrono::seconds> window_ago, grace_ago;
    bool lease_held;
    std::string outcome;  // "reason pause", "none", or the failure
  };
  // Codes 75 and 77 follow the desktop window. A lost path needs lease_held and an unspent grace,
  // yet a running window still caps its pause: 59 s into the window and 10 s into the grace leaves
  // 1000 ms. Past the grace the failure is thrown with a setup prefix, and a malformed answer is
  // not retried even inside a window.
  const Case cases[] = {
      {"a handoff after a picture starts the window: at once", true, qz_base::Error("setup", closed(75)), {}, {}, true,
       "desktop handoff during control setup 0 ms"},
      {"a second handoff inside the window waits", true, qz_base::Error("setup", closed(75)), 10s, {}, true,
       "desktop handoff during control setup 2000 ms"},
      {"the desktop not back yet, 1 s left", true, qz_base::Error("setup", closed(77)), 59s, {}, true,
       "desktop unavailable during control setup 1000 ms"},
      {"the desktop not back once the window is spent", true, qz_base::Error("setup", closed(77)), 61s, {}, true,
       "authenticated desktop recovery expired"},
      {"a host restarting its desktop after an authorization", true, lost, {}, {}, true,
       "Host recovery control setup interrupted 2000 ms"},
      {"restarting, with 1 s of the window left", true, lost, 59s, 10s, true,
       "Host recovery control setup interrupted 1000 ms"},
      {"restarting past the grace", true, lost, {}, 61s, true, "managed control stream setup: open control stream"},
      {"restarting before any authorization", true, lost, {}, {}, false, "none"},
      {"a session that is no Team session", false, qz_base::Error("setup", closed(75)), {}, {}, false, "none"},
      {"a malformed host answer", true, qz_base::Error("invalid control frame"), 10s, {}, true, "none"},
  };
  for (const auto& c : cases) {
    qz_client::linux::ManagedAttempts a;
    a.picture_delivered = true;
    a.lease_held = c.lease_held;
    start_window(a, c.window_ago);
    if (c.grace_ago) a.recovery_start = t0 - *c.grace_ago;
    std::string out;
    try {
      const auto retry = qz_client::linux::control_setup_retry(a, c.team, c.failure, t0, a.recovery.started());
      // The reason is part of the outcome because the three kinds of retry can return the same
      // pause, and only the text tells them apart.
      out = retry ? fmt::format("{} {}", retry->reason, ms_text(retry->pause)) : "none";
    } catch (const qz_base::Error& e) {
      out = e.what();
    }
    EXPECT_TRUE(out.starts_with(c.outcome)) << c.name << ": " << out;
  }
  // A host restarting its desktop starts the host-recovery grace clock.
  qz_client::linux::ManagedAttempts a;
  a.lease_held = true;
  ASSERT_TRUE(qz_client::linux::control_setup_retry(a, true, lost, t0, false));
  // The clock starts at the time passed in, so later attempts measure their 60 s of grace from
  // this first interruption.
  EXPECT_EQ(a.recovery_start, t0);
}

TEST(TeamRecovery, TheLoopHeadEndsASpentInitialAuthorizationWindow) {
  const char* ended = "Team controller remained unavailable during initial authorization";
  struct Case {
    std::optional<std::chrono::seconds> initial_ago;
    bool ends;
  };
  // The limit is 30 s and its end is exclusive: 29 s goes on, 30 s ends. With no initial_start
  // there is nothing to spend, so the check passes.
  for (const Case c : {Case{{}, false}, Case{29s, false}, Case{30s, true}, Case{45s, true}}) {
    qz_client::linux::ManagedAttempts a;
    if (c.initial_ago) a.initial_start = t0 - *c.initial_ago;
    std::string out;
    try {
      qz_client::linux::check_initial_authorization(a, t0);
    } catch (const qz_base::Error& e) {
      out = e.what();
    }
    // An empty string means the check returned without throwing. The -1 in the label marks the row
    // whose clock was not started.
    EXPECT_EQ(out, c.ends ? ended : "") << (c.initial_ago ? c.initial_ago->count() : -1);
  }
}

// A failed control write of the media phase, on the manual clock: what it revokes and how long it
// waits before the session dials again.
TEST(TeamRecovery, AFailedMediaWriteRetriesOnlyForTheDesktop) {
  struct Case {
    const char* name;
    qz_base::Error failure;
    bool recoverable_source;
    std::optional<std::chrono::seconds> window_ago;
    std::string outcome;                      // "retry", "give up" or the failure
    std::optional<std::chrono::seconds> pause;  // the wait before a retry
  };
  // Places the close two levels down, beneath the writer's and the write's own errors.
  const auto write_failed = [](std::uint64_t code) {
    return qz_base::Error("capture control writer failed", qz_base::Error("write", closed(code)));
  };
  // Once the window is spent the two codes differ: 75 throws the expiry, while 77 gives up
  // quietly. Code 0 gives up even inside a running window, because a lost path is no desktop
  // handoff.
  const Case cases[] = {
      {"a first handoff after a picture: at once", write_failed(75), true, {}, "retry", {}},
      {"a handoff inside a running window waits", write_failed(75), true, 10s, "retry", 2s},
      {"the desktop not back yet, 1 s left", write_failed(77), true, 59s, "retry", 1s},
      {"a handoff before any picture", write_failed(75), false, {}, "give up", {}},
      {"an unavailable desktop without a window", write_failed(77), true, {}, "give up", {}},
      {"a lost path", write_failed(0), true, 10s, "give up", {}},
      {"a handoff once the window is spent", write_failed(75), true, 61s, "authenticated desktop recovery expired", {}},
      {"the desktop not back once the window is spent", write_failed(77), true, 61s, "give up", {}},
  };
  for (const auto& c : cases) {
    qz_base::ManualClock clock;
    DesktopRecovery recovery;
    if (c.window_ago) (void)recovery.observe_close(true, closed(75), clock.now() - *c.window_ago);
    // Generation 4 matches the input session and the first argument of retry_desktop_media_error
    // below. The mode starts as Plain so that a revocation, which sets None, can be seen.
    auto cell = std::make_shared<qz_client::linux::CaptureEpochCell>();
    cell->record.generation = 4;
    cell->record.mode = qz_client::linux::CaptureMode::Plain;
    auto input = std::make_shared<qz_stream::input_dispatch::InputDispatcher>();
    auto session = input->begin_session(4);
    auto aborted = std::make_shared<int>(0);
    // Two callbacks share one counter, so the check for 2 at the end proves that the whole list
    // was run, and run once.
    std::vector<std::function<void()>> aborts{[aborted] { ++*aborted; }, [aborted] { ++*aborted; }};
    auto rt = qz_base::Runtime::multi_thread({.name = "qz-recovery-test", .workers = 1});
    // Captures nothing: what the coroutine needs goes in as parameters, which live in its frame.
    // The recovery state and the clock are references, and both are declared before the runtime
    // that runs it.
    auto run = [](qz_base::Error failure, DesktopRecovery& r, bool source, qz_client::linux::SharedCaptureEpoch epoch,
                  std::shared_ptr<qz_stream::input_dispatch::InputDispatcher> in,
                  std::vector<std::function<void()>> aborts, qz_base::Clock& clk) -> boost::asio::awaitable<std::string> {
      try {
        auto retrying = qz_client::linux::retry_desktop_media_error(4, failure, r, source, std::move(epoch),
                                                                   std::move(in), std::move(aborts), clk);
        const auto result = co_await std::move(retrying);
        co_return std::string(result == qz_client::linux::MediaRetry::Retry ? "retry" : "give up");
      } catch (const qz_base::Error& e) {
        co_return std::string(e.what());
      }
    };
    const auto start = clock.now();
    auto task = rt.spawn("retry", run(c.failure, recovery, c.recoverable_source, cell, input, aborts, clock));
    // Waits until the retry is asleep before reading its deadline and moving the clock. Rows
    // without a pause leave the clock still, so an unexpected sleep there would keep the join from
    // finishing.
    if (c.pause) {
      clock.wait_for_sleepers(1);
      EXPECT_EQ(clock.next_deadline(), start + *c.pause) << c.name;
      clock.advance(*c.pause);
    }
    EXPECT_EQ(rt.block_on(task.join()), c.outcome) << c.name;
    // Revocation goes with the handoff and not with a successful retry: the expired 75 row throws,
    // yet its capture mode, input and tasks must be stopped too. Giving up leaves the three
    // untouched.
    const bool revoked = c.outcome != "give up";
    EXPECT_EQ(cell->record.mode == qz_client::linux::CaptureMode::None, revoked) << c.name;
    EXPECT_EQ(input->suspended(), revoked) << c.name;
    EXPECT_EQ(*aborted, revoked ? 2 : 0) << c.name << ": the capture tasks";
  }
}

}  // namespace
