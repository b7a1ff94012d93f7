// The support page's state on a manual clock with scripted neighbours: automatic start and its
// back-off and attempt limit, the window's health, the host events, refreshing and stopping,
// the ID lookup, the viewers, and the hand-off of the capture to enrollment.
#include <gtest/gtest.h>

#include <fstream>

#include "launcher/support/identity.hpp"
#include "launcher/support/page_state.hpp"
#include "launcher/support/tests/fake_services.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qz_launcher_test;
using sv::HostStartError;
using Kind = HostStartError::Kind;

// Twelve digits without separators, the form a host has to report. A typed partner ID may carry
// spaces or dashes and is reduced to this form.
constexpr const char* kId = "123456789012";

// The status matters for directory_denied, where 429, 503 and 404 lead to different texts; the
// other codes here leave it at 0.
rt::StartupFailureCode code(rt::StartupCode c, std::uint16_t status = 0) { return {c, status}; }

// One page on its own fake neighbours.
struct Harness {
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  // Refers into `services`, so it must be declared after it.
  FakeServices& fx = *services;
  std::optional<sv::State> page;

  // A worker never run holds the services it was given; dropping it lets them go.
  ~Harness() { fx.workers.clear(); }

  // The page is loaded on first use. A test can therefore write the settings file or script the
  // neighbours first, as long as it does so before its first call to s() or to a helper that uses
  // it.
  sv::State& s() {
    if (!page) page.emplace(sv::State::load(services));
    return *page;
  }
  // One frame, then the workers it started, then the frame that takes their answers.
  void frame() {
    // The first poll queues the lookup and the start, the workers produce their results, and the
    // second poll takes them. A test that needs to look between these steps calls them separately.
    s().poll();
    fx.run_workers();
    s().poll();
  }
  std::uint64_t unix_ms() { return static_cast<std::uint64_t>(fx.manual.unix_ms()); }
  // A started host that reported its ID and its window.
  std::shared_ptr<FakeHost> ready_host(std::uint64_t lifetime_ms = 600'000) {
    // Takes a whole frame, so failures queued in `starts` must be used up first. The expiry is
    // wall time on the manual clock: with the default, a window expires 10 minutes after this
    // call.
    frame();
    EXPECT_TRUE(s().host) << s().host_status;
    auto host = fx.hosts.back();
    // Both events are taken in one poll, in this order: the ID is known before the window is
    // declared ready for it.
    host->events.push_back(rt::EventIdentity{kId});
    host->events.push_back(rt::EventReady{kId, unix_ms() + lifetime_ms});
    s().poll();
    EXPECT_EQ(s().host_status, "Ready to connect");
    return host;
  }
  void write_conf(const std::string& text) {
    // Replaces the whole file, so keys left out of the text are absent afterwards.
    std::ofstream out(fx.conf, std::ios::binary | std::ios::trunc);
    out << text;
  }
};

// Gives each test body its own s(), fx and frame(). Table tests build a further Harness for each
// case, so attempts, clock and files do not carry over from one case to the next.
struct Page : ::testing::Test, Harness {};

TEST_F(Page, AStartReachesReadyWithThePasswordShownAndTheLaunchSettingsOfAHost) {
  write_conf("attended-require-approval = true\n");
  const auto host = ready_host();
  EXPECT_EQ(s().support_id, kId);
  EXPECT_TRUE(s().ready);
  EXPECT_TRUE(s().show_host_password);
  // Reaching ready gives back the attempt this start had used, so only starts without a success
  // between them add up to the limit.
  EXPECT_EQ(s().start_attempts, 0);
  // A ready window is no longer subject to the 45 s preparation limit.
  EXPECT_FALSE(s().ready_deadline);
  ASSERT_EQ(fx.start_configs.size(), 1u);
  const rt::LaunchConfig& config = fx.start_configs[0];
  EXPECT_EQ(config.authority, "https://broker.test/");
  EXPECT_FALSE(config.public_id);
  EXPECT_FALSE(config.viewer_token);
  EXPECT_TRUE(config.require_approval);
  EXPECT_FALSE(config.relay_only);
  // The password shown to the user must be the one the window was started with, or a partner
  // typing it would be refused.
  EXPECT_EQ(config.password, s().host_password);
  EXPECT_EQ(s().host_password.size(), 10u);
  EXPECT_TRUE(s().wants_redraw());
}

TEST_F(Page, TenFailedStartsEndTheRetriesAndSwitchingOffAndOnStartsAfresh) {
  // Two more failures than the limit allows, so an extra automatic start would also fail and show
  // up in start_configs.
  for (int i = 0; i < 12; ++i) fx.starts.push_back(std::make_exception_ptr(qz_base::Error("exec failed")));
  for (int i = 1; i <= 10; ++i) {
    frame();
    EXPECT_EQ(s().start_attempts, i);
    EXPECT_TRUE(s().notice_is_error);
    EXPECT_EQ(s().host_status, "Cannot start receiving connections. Check the host executable and permissions.");
    // Backed off: nothing starts before 3 s have passed.
    frame();
    // This frame runs at the same clock time as the failure, so the number of attempts must still
    // be i.
    EXPECT_EQ(fx.start_configs.size(), static_cast<std::size_t>(i));
    fx.manual.advance(3s);
  }
  frame();
  // Waiting longer does not help: after the tenth failure the limit holds back the start, not the
  // 3 s delay.
  fx.manual.advance(1h);
  frame();
  EXPECT_EQ(fx.start_configs.size(), 10u) << "no eleventh automatic start";

  s().stop_host();
  EXPECT_EQ(s().host_status, "Receiving connections is off");
  EXPECT_FALSE(s().enabled);
  s().restart_host();
  // No worker has run yet, so an attempt is counted when its start is queued, not when it fails.
  // Switching on again cleared the old ten, and this start makes it 1.
  EXPECT_EQ(s().start_attempts, 1);
  EXPECT_TRUE(s().pending_start);
  fx.run_workers();
  s().poll();
  // Ten automatic starts plus the one from switching on again.
  EXPECT_EQ(fx.start_configs.size(), 11u);
}

TEST_F(Page, StartErrorKindsDecideTheRetries) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    std::uint8_t attempts;
    bool blocked;
    bool notice_is_error;
    bool retried;
  };
  // An organization's refusal sets the counter straight to the limit of 10, since a retry would
  // meet the same refusal. A busy capture is no failure: the attempt is given back (0) and no
  // error is shown, but the start is tried again. An ordinary failure keeps its one attempt.
  const std::vector<Case> cases = {
      {"policy", std::make_exception_ptr(qz_base::Error("Team external support is not enabled by organization policy")),
       10, true, true, false},
      {"credentials", std::make_exception_ptr(rt::SupportStartupFailure(code(rt::StartupCode::organization_credentials))),
       10, true, true, false},
      {"busy", std::make_exception_ptr(qz_base::Error("start", qz_base::Error("host process 77 is already running"))), 0,
       false, false, true},
      {"failed", std::make_exception_ptr(rt::SupportStartupFailure(code(rt::StartupCode::directory_transport))), 1, false,
       true, true},
  };
  for (const Case& c : cases) {
    Harness h;
    h.fx.starts.push_back(c.error);
    h.frame();
    sv::State& state = h.s();
    FakeServices* services = &h.fx;
    EXPECT_EQ(state.start_attempts, c.attempts) << c.what;
    EXPECT_EQ(state.blocked, c.blocked) << c.what;
    EXPECT_EQ(state.notice_is_error, c.notice_is_error) << c.what;
    EXPECT_FALSE(state.show_host_password) << c.what;
    // Exactly the back-off, so a case with no pending start afterwards was held back by its
    // counter or block and not by the delay.
    services->manual.advance(3s);
    state.poll();
    // The poll queues the start but its worker is not run, so pending_start still shows the
    // decision.
    EXPECT_EQ(state.pending_start.has_value(), c.retried) << c.what;
  }
}

// On the clock: kept at 44 s, dropped at 45 s, still waiting at 47.999 s, started again at 48 s.
// Both limits are met when the clock reaches them exactly.
TEST_F(Page, AWindowWithoutReadyIn45SecondsRestartsAfterThreeSeconds) {
  frame();
  ASSERT_TRUE(s().host);
  // Holding the record keeps `dropped` readable after the page has destroyed its handle.
  auto first = fx.hosts.back();
  fx.manual.advance(44s);
  s().poll();
  EXPECT_TRUE(s().host);
  fx.manual.advance(1s);
  s().poll();
  EXPECT_FALSE(s().host);
  EXPECT_TRUE(first->dropped);
  EXPECT_TRUE(s().notice_is_error);
  EXPECT_EQ(s().host_status, "Connection preparation is delayed. Retrying.");
  fx.manual.advance(2999ms);
  s().poll();
  EXPECT_FALSE(s().pending_start);
  fx.manual.advance(1ms);
  s().poll();
  EXPECT_TRUE(s().pending_start);
}

TEST_F(Page, ExpiryReplacesTheWindowOnlyWithNobodyConnected) {
  // Valid for 60 s, and the clock moves by exactly 60 s: a window counts as expired at its expiry
  // time, not just after it.
  auto host = ready_host(60'000);
  fx.manual.advance(60s);
  s().poll();
  EXPECT_TRUE(host->dropped);
  // Without an error the next window starts in the same frame, and says so.
  EXPECT_TRUE(s().pending_start);
  EXPECT_EQ(s().host_status, "Preparing ID and server connection…");

  fx.run_workers();
  s().poll();
  host = fx.hosts.back();
  // This window would also expire after 60 s, but a viewer connects in the same poll. Ten minutes
  // later it is long past its expiry and must still be there, or the viewer would be cut off.
  host->events.push_back(rt::EventReady{kId, unix_ms() + 60'000});
  host->events.push_back(rt::EventConnected{kId, true});
  s().poll();
  EXPECT_TRUE(s().connected);
  fx.manual.advance(10min);
  s().poll();
  EXPECT_FALSE(host->dropped) << "a connected window is never replaced for expiry";
  EXPECT_EQ(s().host_status, "Support session connected");
}

TEST_F(Page, HostEventTable) {
  struct Case {
    const char* what;
    std::vector<rt::SupportEvent> events;  // after identity and ready of kId
    std::string status;
    bool restarted;
    bool error;
  };
  // The host must report its ID in plain digits: the spaced form is refused even though its digits
  // match. A Ready after Connected is refused for the same ID too, while after an active session
  // it is expected. The expiry of 5 in these Ready events lies far in the past, but the refusal
  // text shows the ID or state check answered first.
  const std::vector<Case> cases = {
      {"identity in another form", {rt::EventIdentity{"1234 5678 9012"}}, "Cannot verify the host ID", true, true},
      {"identity of another ID", {rt::EventIdentity{"999999999999"}}, "This computer's ID has changed", true, true},
      {"ready of another ID", {rt::EventReady{"999999999999", 5}}, "The host ID or support window state has changed",
       true, true},
      {"ready of 11 digits", {rt::EventReady{"12345678901", 5}}, "Cannot verify the host ID", true, true},
      {"connected to another ID", {rt::EventConnected{"999999999999", true}},
       "Cannot verify the support session's host ID", true, true},
      {"connected", {rt::EventConnected{kId, true}}, "Support session connected", false, false},
      {"ready while connected", {rt::EventConnected{kId, true}, rt::EventReady{kId, 5}},
       "The host ID or support window state has changed", true, true},
      {"active session of another ID", {rt::EventActiveSession{"999999999999"}},
       "Cannot verify the host ID for the existing connection", true, true},
      {"active session", {rt::EventActiveSession{kId}},
       "Keeping existing connection · New password applies after disconnect", false, false},
      // Without an error the next window starts in the same frame, whose text replaces the event's.
      {"stopped", {rt::EventStopped{}}, "Preparing ID and server connection…", true, false},
      {"failed", {rt::EventFailed{}}, "Cannot start receiving connections. Check company policy and host status.", true,
       true},
      {"startup failed with a text", {rt::EventStartupFailed{code(rt::StartupCode::directory_denied, 503)}},
       "The support server is temporarily unavailable. Try again later. Existing IDs are retained.", true, true},
      {"startup failed without one", {rt::EventStartupFailed{code(rt::StartupCode::directory_denied, 404)}},
       "Cannot start receiving connections. Diagnostic code: DirectoryDenied { status: 404 }", true, true},
      {"runtime failed",
       {rt::EventRuntimeFailed{rt::SupportFailurePhase::lease_monitor, code(rt::StartupCode::preparation)}},
       "Receiving connections stopped. Diagnostic code: LeaseMonitor/Preparation", true, true},
  };
  for (const Case& c : cases) {
    Harness h;
    h.frame();
    sv::State& state = h.s();
    FakeServices* services = &h.fx;
    auto host = services->hosts.back();
    // Replaces the queue, so identity, ready and the case's events are handled in one poll, in
    // order. The status compared is what the last of them, or the restart it caused, left behind.
    host->events = {rt::EventIdentity{kId},
                    rt::EventReady{kId, static_cast<std::uint64_t>(services->manual.unix_ms()) + 600'000}};
    for (const auto& e : c.events) host->events.push_back(e);
    state.poll();
    EXPECT_EQ(state.host_status, c.status) << c.what;
    // Each case that restarts must let go of the old window, whether or not it was an error.
    EXPECT_EQ(host->dropped, c.restarted) << c.what;
    // A restart after an error waits 3 s; one without starts again at once.
    if (c.restarted) {
      EXPECT_EQ(state.pending_start.has_value(), !c.error) << c.what;
    }
    // Holds for all cases: someone connected may be watching this screen, so the password must not
    // be on it.
    EXPECT_FALSE(state.connected && state.show_host_password) << c.what;
  }
}

TEST_F(Page, StartupFailuresThatEndTheRetries) {
  struct Case {
    rt::StartupFailureCode code;
    bool blocked;
    std::uint8_t attempts;
  };
  // Reported by a host that did start, so the counter stands at 1 before the event. Codes that a
  // quick retry cannot cure raise it to 10, including 429, where more requests would add to the
  // load. A 503 stays at 1 and is tried again. Only the organization's refusal also sets
  // `blocked`.
  const std::vector<Case> cases = {
      {code(rt::StartupCode::organization_credentials), true, 10},
      {code(rt::StartupCode::screen_capture_permission), false, 10},
      {code(rt::StartupCode::directory_denied, 429), false, 10},
      {code(rt::StartupCode::directory_denied, 503), false, 1},
  };
  for (const Case& c : cases) {
    Harness h;
    h.frame();
    sv::State& state = h.s();
    FakeServices* services = &h.fx;
    services->hosts.back()->events.push_back(rt::EventStartupFailed{c.code});
    state.poll();
    EXPECT_EQ(state.blocked, c.blocked) << c.code.text();
    EXPECT_EQ(state.start_attempts, c.attempts) << c.code.text();
    EXPECT_TRUE(state.notice_is_error) << c.code.text();
  }
}

TEST_F(Page, ConnectedShowsTheControlsAndTheirStopSwitchesReceivingOff) {
  auto host = ready_host();
  host->events.push_back(rt::EventConnected{kId, true});
  s().poll();
  // The controls open with the connection, not with the window, so that the person at this
  // computer can end a session.
  EXPECT_EQ(fx.wing->open, 1);
  EXPECT_FALSE(s().show_host_password);
  // Stands for a press of the stop button. The page picks it up at its next poll and clears it; a
  // flag left set would stop the next session as well.
  fx.wing->stop = true;
  s().poll();
  EXPECT_FALSE(fx.wing->stop);
  EXPECT_EQ(fx.wing->open, 0);
  // The host is told to stop, and receiving is switched off rather than restarted.
  EXPECT_TRUE(host->stopped);
  EXPECT_FALSE(s().enabled);
  EXPECT_EQ(s().host_status, "Receiving connections is off");
  // Checks that the settings file can be opened after the switch-off, not what it holds.
  EXPECT_EQ(std::ifstream(fx.conf).good(), true);

  // Controls that cannot be shown stop incoming connections.
  Harness other;
  // Set before the viewer connects, because that is when the page asks for the controls.
  other.fx.wing_fails = true;
  auto second = other.ready_host();
  second->events.push_back(rt::EventConnected{kId, true});
  other.s().poll();
  // Without controls the local user could not end the session, so the window goes rather than
  // staying connected.
  EXPECT_TRUE(second->dropped);
  EXPECT_FALSE(other.s().connected);
  EXPECT_EQ(other.s().host_status, "Stopping incoming connections because the support controls could not be opened");
}

TEST_F(Page, ARefreshWhileConnectedKeepsTheViewerAndMasksTheNextPassword) {
  auto host = ready_host();
  const std::string first = s().host_password;
  host->events.push_back(rt::EventConnected{kId, true});
  s().poll();
  // The new password is made at once, but the window with the viewer still runs on the old one;
  // `session_retained` records that difference.
  s().refresh_host();
  EXPECT_FALSE(host->dropped);
  EXPECT_NE(s().host_password, first);
  EXPECT_TRUE(s().session_retained);
  EXPECT_FALSE(s().show_host_password);
  EXPECT_EQ(s().host_status, "The current connection stays active. The new password applies after it ends.");
  // The retained viewer leaves; the next window uses the new password and only then shows it.
  host->events.push_back(rt::EventStopped{});
  s().poll();
  EXPECT_TRUE(host->dropped);
  fx.run_workers();
  s().poll();
  // The replacement window takes the password made by the refresh; it is not generated a second
  // time.
  EXPECT_EQ(fx.hosts.back()->password, s().host_password);
  // The window has started but has not reported ready, so the password cannot be used yet and
  // stays hidden.
  EXPECT_FALSE(s().show_host_password);

  // Not connected: a refresh starts a fresh window with the new password at once.
  auto next = fx.hosts.back();
  next->events.push_back(rt::EventReady{kId, unix_ms() + 60'000});
  s().poll();
  const std::string shown = s().host_password;
  s().refresh_host();
  EXPECT_TRUE(next->dropped);
  EXPECT_NE(s().host_password, shown);
  // No frame ran since the refresh, so refresh_host itself queued the start without waiting for a
  // poll or a delay.
  EXPECT_TRUE(s().pending_start);
}

TEST_F(Page, AnActiveSessionKeepsThePasswordMasked) {
  auto host = ready_host();
  host->events.push_back(rt::EventActiveSession{kId});
  s().poll();
  // The host found a session that was already there. It counts as connected although no Connected
  // event came, but the window is not ready for a new viewer.
  EXPECT_TRUE(s().session_retained);
  EXPECT_TRUE(s().connected);
  EXPECT_FALSE(s().ready);
  EXPECT_FALSE(s().show_host_password);
  // The window for the next connection comes up while that viewer may still watch the screen:
  // its password stays masked; once nobody is connected the next window shows it again.
  host->events.push_back(rt::EventReady{kId, unix_ms() + 60'000});
  s().poll();
  EXPECT_TRUE(s().ready);
  EXPECT_FALSE(s().show_host_password);
  // A second Ready stands for the following window. The first, straight after the active session,
  // left the password masked; this one brings it back.
  host->events.push_back(rt::EventReady{kId, unix_ms() + 60'000});
  s().poll();
  EXPECT_TRUE(s().show_host_password);
}

TEST_F(Page, AStartThatEndsAfterReceivingWasSwitchedOffLeavesNoHost) {
  s().poll();
  ASSERT_TRUE(s().pending_start);
  // The worker is already queued and is not called back, so its window still comes up when the
  // workers run.
  s().stop_host();
  fx.run_workers();
  // The result arrives with receiving switched off. The page has to stop the window and drop it,
  // or a host would keep running that the user believes is off.
  s().poll();
  ASSERT_EQ(fx.hosts.size(), 1u);
  EXPECT_TRUE(fx.hosts[0]->stopped);
  EXPECT_TRUE(fx.hosts[0]->dropped);
  EXPECT_FALSE(s().host);
}

TEST_F(Page, AnUnreadableSettingsFilePausesAutomaticStartUntilReceivingIsSwitchedOn) {
  // `yes` is not an accepted value, so the whole file counts as unreadable. The page then takes
  // the cautious side: receiving off and approval required.
  write_conf("attended-enabled = yes\n");
  frame();
  EXPECT_FALSE(s().enabled);
  EXPECT_TRUE(s().require_approval);
  EXPECT_EQ(s().preferences_error,
            "Automatic start was paused because connection settings could not be read. Check the settings file and "
            "retry.");
  // Well past the 3 s back-off, so the missing start is due to the pause.
  fx.manual.advance(1min);
  frame();
  EXPECT_TRUE(fx.start_configs.empty());
  // Still unreadable: switching on does nothing.
  s().restart_host();
  // restart_host reads the file again and refuses while it cannot be read, so the user's settings
  // are not overwritten by guesses.
  EXPECT_FALSE(s().pending_start);
  write_conf("attended-enabled = false\n");
  s().restart_host();
  // The file now says false, but switching on is the user's newer choice and replaces it. Approval
  // is false because the readable file has no such key.
  EXPECT_TRUE(s().enabled);
  EXPECT_FALSE(s().require_approval);
  EXPECT_FALSE(s().preferences_error);
  EXPECT_TRUE(s().pending_start);
  std::ifstream in(fx.conf);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Both keys are written out, also the one that was absent and stood at its default.
  EXPECT_EQ(text, "attended-enabled = true\nattended-require-approval = false\n");
}

TEST_F(Page, TheIdLookupRunsOnceAndNeverReplacesTheHostsId) {
  // Differs from the ID the host reports, so an overwrite by the late answer would be visible.
  fx.lookup = [] { return std::string("555555555555"); };
  std::optional<std::shared_ptr<FakeHost>> host;
  s().poll();  // lookup and start queued
  // The host reports first; the lookup's answer comes later.
  fx.workers.back()();
  fx.workers.pop_back();
  s().poll();
  fx.hosts.back()->events.push_back(rt::EventIdentity{kId});
  s().poll();
  // Now the lookup answers with the other ID; the one the host reported must stand.
  fx.run_workers();
  s().poll();
  EXPECT_EQ(s().support_id, kId);
  EXPECT_EQ(fx.lookups, 1);
  frame();
  EXPECT_EQ(fx.lookups, 1);

  struct Case {
    const char* what;
    std::function<std::string()> lookup;
    std::optional<std::string> id;
    bool no_id;
    std::optional<std::string> error;
  };
  // A missing installation is an ordinary answer, not an error: it sets no_existing_id and leaves
  // the error empty. In the other failures the ID is simply unknown, so no_existing_id must stay
  // false, or the page would claim that no ID exists.
  const std::vector<Case> cases = {
      {"an ID", [] { return std::string(kId); }, kId, false, std::nullopt},
      {"no installation", []() -> std::string { throw rt::ExistingHostIdentityMissing(); }, std::nullopt, true,
       std::nullopt},
      {"429", []() -> std::string { throw rt::SupportStartupFailure(code(rt::StartupCode::directory_denied, 429)); },
       std::nullopt, false,
       "New ID issuance or support requests are temporarily limited. Try again later. Existing IDs are retained."},
      {"dead broker",
       []() -> std::string { throw rt::SupportStartupFailure(code(rt::StartupCode::directory_transport)); },
       std::nullopt, false,
       "Cannot connect to the support server. Check your internet connection and retry. Existing IDs are retained."},
      {"time limit", []() -> std::string { throw qz_base::TimedOut(); }, std::nullopt, false,
       "Could not verify this computer's existing ID. Check your internet connection and server status, then retry. "
       "Existing IDs are retained."},
  };
  for (const Case& c : cases) {
    Harness h;
    h.fx.lookup = c.lookup;
    // The frame also starts a host, but that host has no events, so an ID found here can only come
    // from the lookup.
    h.frame();
    sv::State& state = h.s();
    EXPECT_EQ(state.support_id, c.id) << c.what;
    EXPECT_EQ(state.no_existing_id, c.no_id) << c.what;
    EXPECT_EQ(state.lookup_error, c.error) << c.what;
  }
}

TEST_F(Page, ViewerChildrenReportAndAreRemoved) {
  struct Case {
    const char* what;
    std::vector<rt::SupportEvent> events;
    std::optional<int> exit;
    std::string status;
    bool removed;
    std::optional<rt::ViewerStopReason> stopped;
  };
  const std::string cannot =
      "Cannot connect. Check the ID, support password, and the other computer's connection settings.";
  // A viewer that reports a failure while still running is stopped with that reason. One that has
  // exited is just removed and gets no stop. The raw status 256 means exit code 1, which gives the
  // failure text even without an event.
  const std::vector<Case> cases = {
      {"connected", {rt::EventConnected{kId, false}}, std::nullopt, "Connected", false, std::nullopt},
      {"failed", {rt::EventConnected{kId, false}, rt::EventFailed{}}, std::nullopt, cannot, true,
       rt::ViewerStopReason::runtime_failure},
      {"clean exit", {rt::EventStopped{}}, 0, "Connection ended", true, std::nullopt},
      {"exit status 1", {}, 256, cannot, true, std::nullopt},
  };
  for (const Case& c : cases) {
    Harness h;
    sv::State& state = h.s();
    FakeServices* services = &h.fx;
    state.partner_id = "1234-5678-9012";
    state.begin_viewer(true);
    state.viewer_password = "Abcdefgh23";
    // The sign-in token is passed in at this point; ID and password come from the page's own
    // fields.
    state.start_viewer(std::string(64, 'a'));
    ASSERT_EQ(services->viewers.size(), 1u) << c.what;
    auto v = services->viewers[0];
    // The dashes typed in 1234-5678-9012 are gone by the time the ID reaches the child.
    EXPECT_EQ(v->config->public_id, kId);
    EXPECT_EQ(v->config->password, "Abcdefgh23");
    EXPECT_TRUE(state.viewer_password.empty()) << "the typed password is wiped once handed over";
    for (const auto& e : c.events) v->events.push_back(e);
    // Set together with the events, so one poll has to handle both the last events and the exit.
    v->exit = c.exit;
    state.poll();
    EXPECT_EQ(state.viewer_status, c.status) << c.what;
    EXPECT_EQ(state.viewers.empty(), c.removed) << c.what;
    EXPECT_EQ(v->stopped, c.stopped) << c.what;
  }
}

TEST_F(Page, TheTypedTargetAndPassword) {
  s().partner_id = "1234 5678 9012";
  s().begin_viewer(true);
  EXPECT_EQ(s().viewer_target, kId);
  EXPECT_TRUE(s().focus_viewer_password);
  s().viewer_password = "typed";
  s().show_viewer_password = true;
  // The same target in another form keeps the password; another target wipes it.
  s().partner_id = "123456789012";
  // Compares the reduced forms: 1234 5678 9012 and 123456789012 are one target, so a change of
  // spacing does not cost the user the password.
  s().sync_viewer_target();
  EXPECT_EQ(s().viewer_password, "typed");
  s().partner_id = "123456789013";
  s().sync_viewer_target();
  // A password typed for one computer must not be sent to another.
  EXPECT_TRUE(s().viewer_password.empty());
  EXPECT_FALSE(s().show_viewer_password);
  s().partner_id = "12345";
  s().begin_viewer(true);
  // Five digits are no ID, and the earlier valid target is cleared too, so a connection cannot go
  // to the previous partner by mistake.
  EXPECT_FALSE(s().viewer_target);
  EXPECT_EQ(s().viewer_status, "Check the 12-digit partner ID");
  s().viewer_password = "typed";
  s().begin_viewer(false);
  // The partner ID is still the bad 12345, yet the sign-in text appears: being signed in is
  // checked first.
  EXPECT_EQ(s().viewer_status, "Sign in to Quenzel to connect using an ID and password");
  EXPECT_TRUE(s().viewer_password.empty());
  // A spawn that fails wipes the password too.
  fx.spawn_fails = true;
  s().partner_id = kId;
  // Has to come before the password is typed, because the change of target wipes the field.
  s().sync_viewer_target();
  s().viewer_password = "typed";
  s().start_viewer(std::string(64, 'a'));
  EXPECT_EQ(s().viewer_status, "Cannot start the connection");
  EXPECT_TRUE(s().viewer_password.empty());
}

TEST_F(Page, EnrollmentHostStateCodes) {
  struct Case {
    const char* what;
    std::function<void(Harness&)> arrange;
    std::uint8_t code;
  };
  // Codes 0 to 2 leave the way open for enrollment. From 3 on it would cut off a viewer (3), take
  // a capture that is not this page's to give (4), or act without knowing the owner (5). The
  // child's process ID decides ownership: the fake host's child is 4242, so an owner of 99 is
  // someone else.
  const std::vector<Case> cases = {
      {"nothing holds the capture", [](Harness& p) { p.s(); }, 0},
      {"a start is pending", [](Harness& p) { p.s().poll(); }, 1},
      {"own idle host", [](Harness& p) { p.ready_host(); }, 2},
      {"own host with a viewer",
       [](Harness& p) {
         p.ready_host()->events.push_back(rt::EventConnected{kId, true});
         p.s().poll();
       },
       3},
      {"another process owns the capture", [](Harness& p) { p.fx.owner = 99; }, 4},
      {"the persistent service", [](Harness& p) { p.fx.allowed = false; }, 4},
      {"own host of another process than the owner",
       [](Harness& p) {
         p.ready_host();
         p.fx.owner = 99;
       },
       4},
      {"own host not a standalone child",
       [](Harness& p) {
         auto host = std::make_shared<FakeHost>();
         host->child.reset();
         // Queued before the start, so ready_host gets this host without a standalone child
         // instead of a fresh one.
         p.fx.starts.push_back(host);
         p.ready_host();
       },
       4},
      {"owner unknown", [](Harness& p) { p.fx.owner_fails = true; }, 5},
  };
  for (const Case& c : cases) {
    Harness p;
    c.arrange(p);
    EXPECT_EQ(p.s().enrollment_host_state(), c.code) << c.what;
    // Remembered first, since preparing may let go of the host.
    const bool had_host = p.s().host != nullptr;
    const std::uint8_t prepared = p.s().prepare_enrollment();
    // Refusals come back with the same number as the state. Below that the two scales differ:
    // prepare_enrollment answers 0 for a hand-off in progress, 1 for ready and 2 for failed, so a
    // 2 here does not mean an idle host.
    if (c.code > 2) {
      EXPECT_EQ(prepared, c.code) << c.what;
      EXPECT_FALSE(p.s().enrollment_hold) << c.what;
      EXPECT_EQ(p.s().host != nullptr, had_host) << c.what << ": a refusal leaves the host alone";
      // Without a host `hosts` may be empty, and back() must not be called on it.
      if (had_host) {
        EXPECT_FALSE(p.fx.hosts.back()->release_asked) << c.what;
      }
    }
  }
}

TEST_F(Page, AHandOffReleasesTheHostAndACancelledOneBringsItBack) {
  auto host = ready_host();
  // 0 means the host was asked to give up the capture and is still being waited for; readiness is
  // learned from later polls.
  EXPECT_EQ(s().prepare_enrollment(), 0);
  EXPECT_TRUE(host->release_asked);
  EXPECT_TRUE(s().enrollment_hold);
  EXPECT_FALSE(s().show_host_password);
  s().poll();
  EXPECT_FALSE(host->dropped) << "the host is waited for until it exits";
  // Ready is reported after the process has exited, not when it agreed to release, because until
  // then it may still hold the capture.
  host->exited = true;
  s().poll();
  EXPECT_TRUE(host->dropped);
  ASSERT_TRUE(s().handoff);
  EXPECT_EQ(s().handoff->outcome, sv::EnrollmentHandoff::Outcome::Ready);
  // No host starts while enrollment holds the capture.
  fx.manual.advance(1min);
  frame();
  // The hold, not the 3 s delay, keeps a new host from starting here; otherwise it would compete
  // with enrollment for the capture.
  EXPECT_EQ(fx.hosts.size(), 1u);

  // Enrollment gives up: the hold is cleared, the hand-off ends and the host comes back.
  s().enrollment_hold = false;
  s().handoff->cancel = true;
  s().poll_enrollment_handoff();
  EXPECT_FALSE(s().handoff);
  frame();
  EXPECT_EQ(fx.hosts.size(), 2u);
  EXPECT_TRUE(s().host);
}

TEST_F(Page, HandOffOutcomes) {
  // Nothing holds the capture: ready at once, or failed when the lock is not clear.
  EXPECT_EQ(s().prepare_enrollment(), 1);
  Harness locked;
  locked.fx.lock_clear = false;
  EXPECT_EQ(locked.s().prepare_enrollment(), 2);

  // A host that refuses to give the capture up fails the hand-off.
  Harness refusing;
  auto host = refusing.ready_host();
  // Set once the host is ready, so that only the release fails and not the start.
  host->release_fails = true;
  EXPECT_EQ(refusing.s().prepare_enrollment(), 2);

  // A released host that does not exit within 15 s fails it; cancelled, it is still waited for
  // until it has exited.
  Harness slow;
  auto stuck = slow.ready_host();
  EXPECT_EQ(slow.s().prepare_enrollment(), 0);
  // Counted from the moment of the release, and reached exactly. The failure is reported, but the
  // hand-off stays, since the host process is still there.
  slow.fx.manual.advance(15s);
  slow.s().poll();
  ASSERT_TRUE(slow.s().handoff);
  EXPECT_EQ(slow.s().handoff->outcome, sv::EnrollmentHandoff::Outcome::Failed);
  slow.s().enrollment_hold = false;
  slow.s().handoff->cancel = true;
  slow.s().poll();
  // Ending the hand-off here would let a second host start beside the first, which may still hold
  // the capture.
  EXPECT_TRUE(slow.s().handoff);
  EXPECT_EQ(slow.fx.hosts.size(), 1u);
  stuck->exited = true;
  slow.s().poll();
  EXPECT_FALSE(slow.s().handoff);
  slow.frame();
  EXPECT_EQ(slow.fx.hosts.size(), 2u);

  // A start in progress when enrollment asks: its hold is set and only the deadline counts.
  Harness starting;
  starting.s().poll();
  EXPECT_EQ(starting.s().prepare_enrollment(), 0);
  // The ID lookup and the start, both queued by the first poll and not yet run.
  ASSERT_EQ(starting.fx.workers.size(), 2u);
  starting.fx.run_workers();
  ASSERT_EQ(starting.fx.holds.size(), 1u);
  // The flag is shared with the queued start, so a hold set before the worker runs is already
  // visible when the window is created.
  EXPECT_TRUE(starting.fx.holds[0]->load());
  starting.s().poll();
  // The window arrives during the hand-off and is marked as released for enrollment instead of
  // being put into service.
  EXPECT_TRUE(starting.fx.hosts.back()->marked_released);
}

// Rethrows to get from the stored pointer to a reference of the base type, which keeps the real
// type behind it for the classifier. Expects a non-null pointer to an error derived from
// qz_base::Error; other types pass through.
HostStartError classify(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const qz_base::Error& e) {
    return sv::classify_host_start_error(e);
  }
}

TEST(SupportStartErrors, Classification) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    HostStartError want;
  };
  auto in_chain = [](const qz_base::Error& cause) { return std::make_exception_ptr(qz_base::Error("start", cause)); };
  // Generic on purpose: the stored exception keeps the type of its argument. Taking a
  // qz_base::Error here would slice a SupportStartupFailure and lose its code.
  auto itself = [](const auto& e) { return std::make_exception_ptr(e); };
  // The general text for errors that match no entry, including a directory status such as 404 that
  // has no text of its own.
  const std::string failed = "Cannot start receiving connections. Check the host executable and permissions.";
  // An error is recognized by type or by wording, at the top or further down its causes. Busy has
  // no text because the page shows no error for it. The wording has to match in full: `host
  // process 12 is running` lacks `already` and is an ordinary failure.
  const std::vector<Case> cases = {
      {"policy deep in the chain", in_chain(qz_base::Error("팀 장비의 외부 지원은 아직 허용되지 않았습니다.")),
       {Kind::Blocked,
        "Receiving connections is restricted by company policy. Check the company connection service and host "
        "registration."}},
      {"credentials by text", in_chain(qz_base::Error("OrganizationCredentials")),
       {Kind::Blocked,
        "Could not verify company connection service authentication. Check the service and host registration, then "
        "retry."}},
      {"console", in_chain(rt::SupportStartupFailure(code(rt::StartupCode::protected_console_unavailable))),
       {Kind::Failed, "Unlock the signed-in screen on this computer, then retry"}},
      {"503", itself(rt::SupportStartupFailure(code(rt::StartupCode::directory_denied, 503))),
       {Kind::Failed, "The support server is temporarily unavailable. Try again later. Existing IDs are retained."}},
      {"404 has no text of its own", itself(rt::SupportStartupFailure(code(rt::StartupCode::directory_denied, 404))),
       {Kind::Failed, failed}},
      {"owned host starting", in_chain(qz_base::Error("owned Host is starting or unavailable")), {Kind::Busy, ""}},
      {"host process running", itself(qz_base::Error("host process 12 is already running")), {Kind::Busy, ""}},
      {"only part of the busy text", itself(qz_base::Error("host process 12 is running")), {Kind::Failed, failed}},
      {"credentials by type", in_chain(rt::SupportStartupFailure(code(rt::StartupCode::organization_credentials))),
       {Kind::Blocked,
        "Could not verify company connection service authentication. Check the service and host registration, then "
        "retry."}},
      {"anything else", itself(qz_base::Error("exec: No such file")), {Kind::Failed, failed}},
      // A start-up code without a text of its own above a listed one does not hide it, and the
      // company service's codes come before the support server's wherever they stand.
      {"a listed code under another",
       itself(rt::SupportStartupFailure(code(rt::StartupCode::preparation),
                                        rt::SupportStartupFailure(code(rt::StartupCode::directory_transport)))),
       {Kind::Failed,
        "Cannot connect to the support server. Check your internet connection and retry. Existing IDs are retained."}},
      {"the company service's code below the server's",
       itself(rt::SupportStartupFailure(code(rt::StartupCode::directory_denied, 503),
                                        rt::SupportStartupFailure(code(rt::StartupCode::protected_console_unavailable)))),
       {Kind::Failed, "Unlock the signed-in screen on this computer, then retry"}},
  };
  for (const Case& c : cases) {
    const HostStartError got = classify(c.error);
    // Kind and text are compared separately: the kind steers the retries and the text is what the
    // user reads, so a failure shows which of them changed.
    EXPECT_EQ(got.kind, c.want.kind) << c.what;
    EXPECT_EQ(got.text, c.want.text) << c.what;
  }
}

}  // namespace
