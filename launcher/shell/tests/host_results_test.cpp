// Host processes between frames, with real child processes standing in for hosts: a child that
// exits with a status, one that never exits, one that dies by a signal, one whose status was
// taken behind the launcher's back; the company host's phases; a host another program runs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <sys/syscall.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/error.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/tests/child_doubles.hpp"
#include "launcher/shell/tests/signed_in.hpp"

namespace {

using namespace qz_launcher;
using host_effects::ManagedHostState;
using host_effects::ManagedHostUpdate;
using host_effects::PersonalHostUpdate;
using qz_stream::team_host::ManagedHostChild;

using qz_launcher_test::ended_child;
using qz_launcher_test::spawn_sh;

// The directory of the account the launcher opens signed in to: on loopback, where nothing
// listens, so the streams and the list fetch its start opens are refused there.
constexpr const char* kDirectory = "wss://127.0.0.1:9";
// The Personal Host attempt of a launcher whose start has just read its account.
constexpr std::uint64_t kAttempt = 1;

// A launcher opened as its main opens it on a signed-in profile, with automatic hosting switched
// off on the Settings page so that only the hosts each case sets up run.
struct Consented : App {
  qz_launcher_test::SignedInProfile saved{kDirectory, "viewer-cred", "automatic-team-host-disabled = true\n"};
  Consented() {
    // The start's registration check finds no company registration; the company's workspace
    // list it asks for is not answered.
    effects.check_registration = [] { return std::optional<qz_stream::team_host::CheckedRegistration>(); };
    effects.service_status = [] { return std::uint8_t(0); };
    effects.setup_helper_unavailable = [] { return std::optional<std::string>("no setup helper in this test"); };
    effects.refresh_team_workspaces = [] {};
    effects.launch_personal_host = [](const std::vector<std::string>&) -> ManagedHostChild {
      qz_base::fail("no Personal Host program in this test");
    };
    forget_team_registration = [] {};  // the runner's own company registration stays
    qz_launcher_test::answer_profile_refresh(*this, qz_signal::login::AccountProfile{});
    EXPECT_TRUE(qz_launcher_test::sign_in_as_the_launcher_opens(*this));
    // The start's registration check answers before a case sets up its own registration.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (company_host_registration == enrollment::CompanyHostRegistration::Checking &&
           std::chrono::steady_clock::now() < give_up) {
      process_background();
    }
    EXPECT_EQ(company_host_registration, enrollment::CompanyHostRegistration::NotRegistered)
        << "the start's registration check answered";
    EXPECT_EQ(personal_host_attempt, kAttempt);
  }
};

TEST(HostResults, PersonalHostChildOutcomes) {
  struct Case {
    const char* what;
    const char* script;
    bool steal_status;  // someone else reaped it: the status cannot be read
    const char* status_prefix;
  } cases[] = {
      {"exit 0", "exit 0", false, "Personal Host stopped."},
      {"exit 3", "exit 3", false, "Personal Host exited unexpectedly."},
      {"killed", "kill -9 $$", false, "Personal Host exited unexpectedly."},
      {"status taken elsewhere", "exit 0", true, "Could not read Personal Host status: "},
  };
  for (const auto& c : cases) {
    Consented app;
    app.personal_host_child.emplace(ended_child(c.script, c.steal_status));
    app.process_background();
    EXPECT_FALSE(app.personal_host_child) << c.what;
    EXPECT_EQ(app.personal_host_status.rfind(c.status_prefix, 0), 0u) << c.what << ": " << app.personal_host_status;
  }
}

TEST(HostResults, ARunningChildIsKeptAndAReleasedOneIsStopped) {
  Consented app;
  const pid_t pid = spawn_sh("exec sleep 600");
  ASSERT_GT(pid, 0);
  app.personal_host_child.emplace(pid);
  app.process_background();
  ASSERT_TRUE(app.personal_host_child);
  EXPECT_EQ(app.personal_host_status, "");
  // A late result for another account is dropped, and the child it carries is stopped.
  const pid_t late = spawn_sh("exec sleep 600");
  ASSERT_GT(late, 0);
  const int late_fd = int(::syscall(SYS_pidfd_open, late, 0));
  ASSERT_GE(late_fd, 0);
  ASSERT_TRUE(app.personal_host.tx.send(PersonalHostUpdate{
      PersonalHostUpdate::Started{{app.account_key->directory, app.account_key->identity + 1}, ManagedHostChild(late),
                                  app.personal_host_attempt}}));
  app.process_background();
  EXPECT_EQ(app.personal_host_child->id(), std::uint32_t(pid));
  // It was asked to stop: its process ends (a generous limit for a slow machine).
  pollfd p{late_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30'000), 1);
  ::close(late_fd);
}

// Signing out ends what served the account: the Personal Host stops, its status goes, and a
// company host, which belongs to this computer's registration, keeps running.
TEST(HostResults, SignOutStopsThePersonalHostAndKeepsTheCompanyHost) {
  Consented app;
  app.forget_team_registration = [] {};  // the runner's own company registration stays
  const pid_t personal = spawn_sh("exec sleep 600");
  const pid_t company = spawn_sh("exec sleep 600");
  ASSERT_GT(personal, 0);
  ASSERT_GT(company, 0);
  const int personal_fd = int(::syscall(SYS_pidfd_open, personal, 0));
  const int company_fd = int(::syscall(SYS_pidfd_open, company, 0));
  ASSERT_GE(personal_fd, 0);
  ASSERT_GE(company_fd, 0);
  app.personal_host_child.emplace(personal);
  app.personal_host_status = "Personal Host process is running locally. Online availability has not been confirmed.";
  app.managed_host_child.emplace(company);
  app.apply(Action{Action::Kind::SignOut});
  EXPECT_FALSE(app.personal_host_child);
  EXPECT_EQ(app.personal_host_status, "");
  ASSERT_TRUE(app.managed_host_child);
  EXPECT_EQ(app.managed_host_child->id(), std::uint32_t(company));
  // The Personal Host's process ends (a generous limit for a slow machine); the company host's
  // is still there once it has.
  pollfd p{personal_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30'000), 1);
  pollfd q{company_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 0), 0);
  app.process_background();
  EXPECT_TRUE(app.managed_host_child) << "the company host is still watched";
  ::close(personal_fd);
  ::close(company_fd);
}

TEST(HostResults, PersonalHostResultsByAttemptAndAccount) {
  const account_effects::AccountKey me = account_effects::AccountCredentials(kDirectory, "viewer-cred").key();
  const account_effects::AccountKey other{me.directory, me.identity + 1};
  struct Case {
    const char* what;
    PersonalHostUpdate update;
    bool registering;
    std::string status;
  };
  Case cases[] = {
      {"start failed", {PersonalHostUpdate::Started{me, std::string("port in use"), kAttempt}}, false,
       "Could not start Personal Host: port in use"},
      {"start of an older attempt", {PersonalHostUpdate::Started{me, std::string("x"), kAttempt - 1}}, false, ""},
      {"start for another account", {PersonalHostUpdate::Started{other, std::string("x"), kAttempt}}, false, ""},
      {"stopped", {PersonalHostUpdate::Stopped{std::nullopt, kAttempt}}, false, "Personal Host stopped."},
      {"stopped, older attempt", {PersonalHostUpdate::Stopped{std::nullopt, kAttempt + 1}}, false, ""},
      {"registration refused", {PersonalHostUpdate::Registered{me, std::string("denied"), kAttempt}}, true, "denied"},
      {"registration not asked for", {PersonalHostUpdate::Registered{me, std::string("denied"), kAttempt}}, false, ""},
      {"registration that cannot be saved", {PersonalHostUpdate::Registered{me, host_effects::Registration{"dev-1"}, kAttempt}},
       true, "Could not save Personal Host registration: the Personal Host response has no device"},
  };
  for (auto& c : cases) {
    Consented app;
    app.personal_host_busy = true;
    app.personal_host_registering = c.registering;
    ASSERT_TRUE(app.personal_host.tx.send(std::move(c.update)));
    app.process_background();
    EXPECT_EQ(app.personal_host_status, c.status) << c.what;
    EXPECT_EQ(app.personal_host_busy, c.status.empty()) << c.what;
    EXPECT_FALSE(app.host_token_present) << c.what;
  }
}

TEST(HostResults, ASavedRegistrationStartsThePersonalHost) {
  Consented app;
  app.personal_host_registering = true;
  std::optional<account_effects::AccountKey> saved_for;
  app.commit_registration = [&](const host_effects::Registration&, const account_effects::AccountKey& a) { saved_for = a; };
  ASSERT_TRUE(app.personal_host.tx.send(PersonalHostUpdate{
      PersonalHostUpdate::Registered{*app.account_key, host_effects::Registration{"dev-9"}, app.personal_host_attempt}}));
  app.process_background();
  EXPECT_EQ(saved_for, app.account_key);
  EXPECT_TRUE(app.host_token_present);
  EXPECT_EQ(app.personal_host_id, "dev-9");
  EXPECT_FALSE(app.personal_host_registering);
  // The start for the signed-in account began (host control's own, tested with it): it asked
  // that account's directory, where nothing listens, instead of being refused for want of a
  // sign-in. It may already have ended within the same pass. The test ends once it has, so that
  // no start of this test is still running while the next test's profile is made.
  EXPECT_TRUE(app.personal_host_busy || app.personal_host_status.rfind("Could not start Personal Host: ", 0) == 0)
      << app.personal_host_status;
  EXPECT_TRUE(qz_launcher_test::personal_host_settled(app, false))
      << "the start's end within 30 s; status: " << app.personal_host_status;
  EXPECT_EQ(app.personal_host_status.rfind("Could not start Personal Host: ", 0), 0u) << app.personal_host_status;
  EXPECT_NE(app.personal_host_status.find("127.0.0.1:9"), std::string::npos) << app.personal_host_status;
}

TEST(HostResults, CompanyHostPhases) {
  using U = ManagedHostUpdate;
  const auto child = [] { return ManagedHostChild(spawn_sh("exec sleep 600")); };
  struct Case {
    const char* what;
    std::uint32_t phase_before;
    std::function<U()> update;
    std::uint32_t phase_after;
    std::optional<std::string> message;
    bool child_kept;
  };
  const Case cases[] = {
      {"started", ManagedHostState::Starting, [&] { return U{U::Started{child(), 6}}; }, ManagedHostState::Running,
       "The company Host process is running locally. Online availability has not been confirmed.", true},
      {"started, older attempt", ManagedHostState::Starting, [&] { return U{U::Started{child(), 5}}; },
       ManagedHostState::Starting, std::nullopt, false},
      {"start failed", ManagedHostState::Starting, [] { return U{U::Started{U::StartFailure{true}, 6}}; },
       ManagedHostState::Idle, "Could not start the company Host. Check the registration and Host settings, then try again.",
       false},
      {"service owns hosting", ManagedHostState::Starting, [] { return U{U::ServiceOwned{6}}; },
       ManagedHostState::SystemService, host_effects::kServiceHosts, false},
      {"service owns, while idle", ManagedHostState::Idle, [] { return U{U::ServiceOwned{6}}; }, ManagedHostState::Idle,
       std::nullopt, false},
      {"stopped", ManagedHostState::Stopping, [] { return U{U::Stopped{6}}; }, ManagedHostState::Idle,
       "Company Host stopped.", false},
      {"stopped, older attempt", ManagedHostState::Stopping, [] { return U{U::Stopped{2}}; }, ManagedHostState::Stopping,
       std::nullopt, false},
      {"still restoring", ManagedHostState::Stopping, [&] { return U{U::StillRestoring{child(), 6}}; },
       ManagedHostState::Stopping, "The company Host is still restoring the local display. Waiting for it to exit.",
       true},
      {"stop unconfirmed, older attempt", ManagedHostState::Stopping,
       [&] { return U{U::StopUnconfirmed{child(), 1}}; }, ManagedHostState::Stopping, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Consented app;
    app.managed_host_state.attempt = 6;
    app.managed_host_state.phase = c.phase_before;
    ASSERT_TRUE(app.managed_host.tx.send(c.update()));
    app.process_background();
    EXPECT_EQ(app.managed_host_state.phase, c.phase_after) << c.what;
    EXPECT_EQ(app.managed_host_state.message, c.message) << c.what;
    EXPECT_EQ(app.managed_host_child.has_value(), c.child_kept) << c.what;
  }
}

TEST(HostResults, CompanyHostChildExitAndUnreadableStatus) {
  struct Case {
    const char* what;
    const char* script;
    std::uint32_t phase;
    bool steal_status;
    std::string message;
    bool kept;
  } cases[] = {
      {"exit 0", "exit 0", ManagedHostState::Running, false, "Company Host stopped.", false},
      {"crash", "kill -SEGV $$", ManagedHostState::Running, false,
       "The company Host process exited unexpectedly. Check Host settings before starting it again.", false},
      {"any status while stopping", "exit 1", ManagedHostState::Stopping, false, "Company Host stopped.", false},
      {"unreadable", "exit 0", ManagedHostState::Running, true,
       "Could not read the company Host process status. Use Stop before starting another Host.", true},
  };
  for (const auto& c : cases) {
    Consented app;
    app.managed_host_child.emplace(ended_child(c.script, c.steal_status));
    app.managed_host_state.phase = c.phase;
    app.process_background();
    EXPECT_EQ(app.managed_host_state.message, c.message) << c.what;
    EXPECT_EQ(app.managed_host_child.has_value(), c.kept) << c.what;
    if (!c.kept) {
      EXPECT_EQ(app.managed_host_state.phase, ManagedHostState::Idle) << c.what;
    }
  }
}

TEST(HostResults, AHostOfAnotherProgramComesAndGoes) {
  Consented app;
  std::optional<std::uint32_t> live = 4242;
  app.live_host_pid = [&] { return live; };
  app.process_background();
  EXPECT_EQ(app.managed_host_state.phase, ManagedHostState::OtherHost);
  EXPECT_EQ(app.managed_host_state.process_id, 4242u);
  EXPECT_EQ(app.managed_host_state.message, host_effects::kAlreadyRunning);
  live = 4343;
  app.process_background();
  EXPECT_EQ(app.managed_host_state.process_id, 4343u);
  // While the launcher's own personal host runs, the lock is its; nothing is concluded.
  app.personal_host_busy = true;
  live.reset();
  app.process_background();
  EXPECT_EQ(app.managed_host_state.phase, ManagedHostState::OtherHost);
  app.personal_host_busy = false;
  app.process_background();
  EXPECT_EQ(app.managed_host_state.phase, ManagedHostState::Idle);
  EXPECT_FALSE(app.managed_host_state.message);
}

TEST(HostResults, AStartRefusedForAnotherHostShowsThatHost) {
  Consented app;
  app.managed_host_state.attempt = 2;
  app.managed_host_state.phase = ManagedHostState::Starting;
  app.live_host_pid = [] { return std::optional<std::uint32_t>(777); };
  ASSERT_TRUE(app.managed_host.tx.send(ManagedHostUpdate{ManagedHostUpdate::Started{ManagedHostUpdate::StartFailure{false}, 2}}));
  app.process_background();
  EXPECT_EQ(app.managed_host_state.phase, ManagedHostState::OtherHost);
  EXPECT_EQ(app.managed_host_state.process_id, 777u);
  EXPECT_EQ(app.managed_host_state.message, host_effects::kAlreadyRunning);
}

// The company host's start and stop as the user asks for them, with the session service, the
// registration check and the host program as doubles; the host itself is a real child.
struct CompanyHostApp : Consented {
  std::uint8_t service = 0;
  std::function<ManagedHostChild()> launch = [] { return ManagedHostChild(spawn_sh("exec sleep 600")); };
  CompanyHostApp() {
    company_host_registration = enrollment::CompanyHostRegistration::Accepted;
    effects.service_status = [this] { return service; };
    effects.check_registration = [] {
      return std::optional<qz_stream::team_host::CheckedRegistration>(qz_stream::team_host::CheckedRegistration{});
    };
    effects.launch_managed_host = [this] { return launch(); };
  }
  // The background pass until the company host leaves `phase` (30 s at most, for a slow machine).
  void pass_while(std::uint32_t phase) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (managed_host_state.phase == phase && std::chrono::steady_clock::now() < until) {
      process_background();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST(HostResults, CompanyHostStartRefusalsAndOwners) {
  struct Case {
    const char* what;
    std::function<void(CompanyHostApp&)> arrange;
    std::uint32_t phase;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"setup program running", [](CompanyHostApp& a) { a.session_setup_child.emplace(spawn_sh("exec sleep 600")); },
       ManagedHostState::Idle,
       "Linux session service setup is still running; wait for its result before starting another Host."},
      {"registration not accepted",
       [](CompanyHostApp& a) { a.company_host_registration = enrollment::CompanyHostRegistration::Rejected; },
       ManagedHostState::Idle, "A valid company Host registration is required before starting."},
      {"service hosts", [](CompanyHostApp& a) { a.service = 1; }, ManagedHostState::SystemService,
       host_effects::kServiceHosts},
      {"service disabled elsewhere", [](CompanyHostApp& a) { a.service = 2; }, ManagedHostState::Idle,
       "Linux session service status is unavailable or belongs to another user; no second Host was started."},
      {"service of another user", [](CompanyHostApp& a) { a.service = 3; }, ManagedHostState::Idle,
       "Linux session service status is unavailable or belongs to another user; no second Host was started."},
      {"another host runs", [](CompanyHostApp& a) { a.live_host_pid = [] { return std::optional<std::uint32_t>(4242); }; },
       ManagedHostState::OtherHost, host_effects::kAlreadyRunning},
  };
  for (const auto& c : cases) {
    CompanyHostApp app;
    c.arrange(app);
    app.start_managed_host();
    EXPECT_EQ(app.managed_host_state.phase, c.phase) << c.what;
    EXPECT_EQ(app.managed_host_state.message, c.message) << c.what;
    EXPECT_FALSE(app.managed_host_child) << c.what;
  }
}

TEST(HostResults, CompanyHostStartsAndStops) {
  CompanyHostApp app;
  // Stop acts only on a running host.
  app.stop_managed_host();
  EXPECT_EQ(app.managed_host_state.phase, ManagedHostState::Idle);
  app.start_managed_host();
  EXPECT_EQ(app.managed_host_state.phase, ManagedHostState::Starting);
  app.stop_managed_host();
  EXPECT_EQ(app.managed_host_state.phase, ManagedHostState::Starting);
  app.pass_while(ManagedHostState::Starting);
  ASSERT_EQ(app.managed_host_state.phase, ManagedHostState::Running);
  ASSERT_TRUE(app.managed_host_child);
  EXPECT_EQ(app.managed_host_state.process_id, app.managed_host_child->id());
  app.stop_managed_host();
  EXPECT_EQ(app.managed_host_state.phase, ManagedHostState::Stopping);
  EXPECT_EQ(app.managed_host_state.message, "Stopping the company Host safely\u2026");
  app.pass_while(ManagedHostState::Stopping);
  EXPECT_EQ(app.managed_host_state.phase, ManagedHostState::Idle);
  EXPECT_EQ(app.managed_host_state.message, "Company Host stopped.");
  EXPECT_FALSE(app.managed_host_child);
}

TEST(HostResults, CompanyHostStartFailuresByTheirCause) {
  struct Case {
    const char* what;
    std::function<void(CompanyHostApp&)> arrange;
    std::string message;
  };
  const std::string generic = "Could not start the company Host. Check the registration and Host settings, then try again.";
  const Case cases[] = {
      {"already running", [](CompanyHostApp& a) { a.launch = []() -> ManagedHostChild { qz_base::fail("host process 5 is already running"); }; },
       host_effects::kAlreadyRunning},
      {"program refused", [](CompanyHostApp& a) { a.launch = []() -> ManagedHostChild { qz_base::fail("host program marker missing"); }; },
       generic},
      {"no registration", [](CompanyHostApp& a) { a.effects.check_registration = [] { return std::optional<qz_stream::team_host::CheckedRegistration>(); }; },
       generic},
      {"registration revoked",
       [](CompanyHostApp& a) {
         a.effects.check_registration = [] {
           qz_stream::team_host::CheckedRegistration r;
           r.verdict = qz_stream::team_host::RegistrationVerdict::Revoked;
           return std::optional(r);
         };
       },
       generic},
  };
  for (const auto& c : cases) {
    CompanyHostApp app;
    c.arrange(app);
    app.start_managed_host();
    app.pass_while(ManagedHostState::Starting);
    EXPECT_EQ(app.managed_host_state.phase, ManagedHostState::Idle) << c.what;
    EXPECT_EQ(app.managed_host_state.message, c.message) << c.what;
    EXPECT_FALSE(app.managed_host_child) << c.what;
  }
}

}  // namespace

namespace {

// The sign-out clean-up: viewers still running are killed and reaped, one that had ended is
// only reaped, a process that is not the launcher's child and a host that did not stop are
// reported; the texts then become the status line by the sign-out's own outcome.
TEST(SessionCleanup, StopsTheAccountsViewersAndReportsWhatFailed) {
  using qz_launcher::viewer_launch::ViewerChild;
  const pid_t running = spawn_sh("exec sleep 600");
  const pid_t ended = ended_child("exit 0", false);
  const std::vector<ViewerChild> viewers{{std::nullopt, running}, {std::nullopt, ended}, {std::nullopt, 1}};
  std::optional<std::int32_t> asked;
  const auto failures = account_effects::run_session_cleanup(viewers, 4242, [&](std::int32_t pid) {
    asked = pid;
    return false;
  });
  EXPECT_EQ(::kill(running, 0), -1) << "the running viewer is gone and reaped";
  EXPECT_EQ(asked, 4242);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], "viewer 1: No child processes");
  EXPECT_EQ(failures[1], "host did not stop within 5 seconds");

  struct Case {
    const char* what;
    std::optional<std::string> sign_out_notice;
    std::vector<std::string> failures;
    std::uint64_t generation;
    std::string notice;  // empty: not applied
  } cases[] = {
      {"clean", std::nullopt, {}, 3, "Signed out — active Quenzel sessions closed"},
      {"failures", std::nullopt, {"a", "b"}, 3, "Signed out, but cleanup failed: a; b"},
      {"notice", "Sign-out incomplete.", {}, 3, "Sign-out incomplete."},
      {"notice and failures", "Sign-out incomplete.", {"a"}, 3, "Sign-out incomplete.; session cleanup: a"},
      {"an older sign-in, clean", std::nullopt, {}, 2, ""},
      {"an older sign-in with failures", std::nullopt, {"a"}, 2, "Signed out, but cleanup failed: a"},
  };
  for (const auto& c : cases) {
    Consented app;
    app.login_generation = 3;
    app.sign_out_notice = c.sign_out_notice;
    app.notice = "";
    EXPECT_EQ(app.apply_session_cleanup({c.failures, c.generation}), !c.notice.empty()) << c.what;
    EXPECT_EQ(app.notice, c.notice) << c.what;
  }
}

}  // namespace
