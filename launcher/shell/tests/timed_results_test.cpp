// The background pass's time rules on a manual clock: the company refresh retries, the
// automatic host start and its give-up, the sign-in access setup's schedule and its setup
// program, and what no-trust-prompt may approve without asking.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/tests/child_doubles.hpp"
#include "launcher/shell/tests/signed_in.hpp"
#include "tests/support/temp_folder.hpp"


namespace {

using namespace qz_launcher;
using namespace std::chrono_literals;
using account_effects::TeamRefreshFailure;
using account_effects::TeamUpdate;
using Reg = enrollment::CompanyHostRegistration;

// The clock outlives the launcher: what the launcher started (the directory streams, a list
// fetch) reads it until the launcher has stopped it.
struct ManualTime {
  qz_base::ManualClock manual;
};

// A launcher on this program's own profile, where the consent was given; `saved` is what else
// the profile holds (a signed-in account for the automatic host start's fixture).
struct Timed : ManualTime, App {
  std::unique_ptr<qz_launcher_test::ConsentedProfile> saved;
  int workspace_refreshes = 0, host_refreshes = 0, profile_refreshes = 0, enrollments = 0;
  explicit Timed(std::unique_ptr<qz_launcher_test::ConsentedProfile> profile =
                     std::make_unique<qz_launcher_test::ConsentedProfile>())
      : saved(std::move(profile)) {
    clock = &manual;
    // The consent as start-up reads it.
    first_run = first_run::State::load();
    team_generation = 1;
    effects.refresh_team_workspaces = [this] {
      ++workspace_refreshes;
      team_refreshing = true;
      team_source.start();
    };
    // The host list a kept selection asks for: the real fetch would read this machine's company
    // registration on a thread of its own, and its failure, landing in a later pass or the same
    // one, would clear what the case checks.
    effects.refresh_team_hosts = [this](const std::string&) { ++host_refreshes; };
    effects.refresh_profile = [this] { ++profile_refreshes; };
    forget_team_registration = [] {};  // the runner's own company registration stays
  }
  void fail_team(std::uint8_t kind) {
    ASSERT_TRUE(team.tx.send(TeamUpdate{TeamUpdate::Workspaces{std::nullopt, TeamRefreshFailure{kind, "down"}, 1}}));
    process_background();
  }
};

constexpr const char* kExhausted =
    "Company directory status is unavailable. Automatic retries are exhausted; refresh manually to retry.";

TEST(TeamRetries, ADueRefreshIsRetriedAfter2And5And10SecondsThenStops) {
  Timed app;
  app.team_source.live = true;
  app.team_source.announce();
  app.process_background();  // the timer starts the due refresh
  ASSERT_EQ(app.workspace_refreshes, 1);
  for (auto delay : {2s, 5s, 10s}) {
    const int before = app.workspace_refreshes;
    app.fail_team(0);
    ASSERT_TRUE(app.team_source.retry_at);
    EXPECT_EQ(*app.team_source.retry_at - app.manual.now(), delay);
    // The loop is told to wake for it (the one-second rule comes first for longer delays).
    EXPECT_LE(*app.wait_until, *app.team_source.retry_at);
    app.manual.advance(delay - 1ms);
    app.process_background();
    EXPECT_EQ(app.workspace_refreshes, before) << "early at " << delay.count();
    app.manual.advance(1ms);
    app.process_background();
    EXPECT_EQ(app.workspace_refreshes, before + 1) << "retry after " << delay.count();
  }
  app.fail_team(0);
  EXPECT_TRUE(app.team_source.stopped);
  EXPECT_FALSE(app.team_source.retry_at);
  EXPECT_EQ(app.company_message, kExhausted);
  app.manual.advance(60s);
  app.process_background();
  EXPECT_EQ(app.workspace_refreshes, 4);
}

TEST(TeamRetries, FailuresThatAreNotRetried) {
  struct Case {
    const char* what;
    bool due;
    std::uint8_t kind;
    const char* message;  // the kind's own sentence, never the exhausted one
  } cases[] = {
      {"credential rejected", true, 2,
       "Company sign-in expired. Check your company membership with this Quenzel account on the website, then "
       "refresh."},
      {"unverified", true, 3, "Company access could not be verified. Refresh both spaces or sign out and log in again."},
      {"a passing error of a refresh the user asked for", false, 0,
       "Could not reach company computers. Current status is unavailable."},
  };
  for (const auto& c : cases) {
    Timed app;
    app.team_source.live = true;
    if (c.due) {
      app.team_source.announce();
      app.process_background();
    } else {
      app.effects.refresh_team_workspaces();
    }
    app.fail_team(c.kind);
    EXPECT_TRUE(app.team_source.stopped) << c.what;
    EXPECT_EQ(app.team_source.retries, 0u) << c.what;
    EXPECT_FALSE(app.team_source.retry_at) << c.what;
    EXPECT_EQ(app.company_message, c.message) << c.what;
    app.manual.advance(30s);
    app.process_background();
    EXPECT_EQ(app.workspace_refreshes, 1) << c.what;
  }
}

TEST(TeamRetries, AWorkspaceListEndsTheRetriesAndAMissingSelectionFallsBack) {
  for (const bool guest : {true, false}) {
    Timed app;
    app.selected_workspace = "ws-1";
    app.team_workspaces = {{"ws-1", "Acme", guest}};
    app.team_source.live = true;
    app.team_source.announce();
    app.process_background();
    ASSERT_TRUE(app.team.tx.send(TeamUpdate{TeamUpdate::Workspaces{
        "ws-1", TeamUpdate::WorkspaceList{{{"ws-2", "Other", false}}, "me@acme.test", {{"ws-2", "Other", "member"}}}, 1}}));
    app.process_background();
    EXPECT_FALSE(app.selected_workspace);
    EXPECT_EQ(app.team_generation, 2u);
    EXPECT_EQ(app.company_message,
              guest ? "Guest access expired or was revoked. Check the original invitation and refresh company access."
                    : "That company workspace is no longer available. Your space has changed to Personal.");
    EXPECT_FALSE(app.team_source.in_flight);
    EXPECT_EQ(app.team_identity, "me@acme.test");
    EXPECT_EQ(app.company_access, 1);
  }
}

// A workspace list answers the enrollment's waiting sentence; the first workspace chosen after an
// enrollment cancels the sign-in still open for the old scope; a company that is gone forgets the
// account management request made for it.
TEST(TeamRetries, WhatAWorkspaceListEndsBesideTheRetries) {
  using W = TeamUpdate::Workspaces;
  const TeamUpdate::WorkspaceList other{{{"ws-2", "Other", false}}, std::nullopt, {{"ws-2", "Other", "member"}}};
  struct Case {
    const char* what;
    bool select_first;
    std::optional<std::string> selected;
    std::variant<TeamUpdate::NoWorkspace, TeamUpdate::WorkspaceList, TeamRefreshFailure> outcome;
    bool browser_forgotten;
    int logins_cancelled;
  } cases[] = {
      {"no company workspace", false, "ws-1", TeamUpdate::NoWorkspace{}, true, 0},
      {"the selected workspace is gone", false, "ws-1", other, true, 0},
      {"the first workspace after an enrollment", true, std::nullopt, other, false, 1},
      {"the selected workspace is still there", false, "ws-2", other, false, 0},
  };
  for (const auto& c : cases) {
    Timed app;
    int cancelled = 0, scopes = 0;
    app.effects.cancel_login = [&] { ++cancelled; };
    app.effects.select_remote_scope = [&](const std::string&) { ++scopes; };
    app.selected_workspace = c.selected;
    app.team_workspaces = {{"ws-1", "Acme", false}, {"ws-2", "Other", false}};
    app.select_first_workspace = c.select_first;
    app.team_enrollment_state.message = "Company access connected. Loading memberships…";
    app.team_enrollment_state.already_enrolled = true;
    const auto browser_generation = app.account_browser.generation;
    ASSERT_TRUE(app.team.tx.send(TeamUpdate{W{c.selected, c.outcome, 1}}));
    app.process_background();
    EXPECT_EQ(app.account_browser.generation != browser_generation, c.browser_forgotten) << c.what;
    EXPECT_EQ(cancelled, c.logins_cancelled) << c.what;
    EXPECT_EQ(scopes, c.select_first ? 1 : 0) << c.what;
    if (!std::holds_alternative<TeamUpdate::NoWorkspace>(c.outcome)) {
      EXPECT_FALSE(app.team_enrollment_state.message) << c.what;
      EXPECT_FALSE(app.team_enrollment_state.already_enrolled) << c.what;
    }
  }
}

// --- the automatic host start ---

// The Settings page's "Host Automatically" row, as its save writes it.
const qz_stream::settings::SettingField& host_automatically() {
  for (const auto& field : qz_stream::settings::account_fields()) {
    if (field.key == "auto-host") return field;
  }
  std::abort();
}

// The viewer settings of a profile signed in on a loopback directory where nothing listens (the
// streams and the list fetch the start opens are refused there), with `setting`'s row of "Host
// Automatically" switched on as the Settings page saves it.
std::unique_ptr<qz_launcher_test::ConsentedProfile> signed_in_with(const char* setting) {
  return std::make_unique<qz_launcher_test::SignedInProfile>("wss://127.0.0.1:9", "viewer-cred",
                                                             setting ? std::string(setting) + " = true\n" : "");
}

// The launcher opening on a signed-in profile with a Personal Host registration saved: its start
// reads the account and the setting and arms the automatic host start. The company host
// registration check the start asks for is held until the fixture ends, so the registration is
// the case's own; the profile refresh is answered with an empty profile when `profile`.
struct AutoHost : Timed {
  std::vector<std::string> enrolled;
  // Lets the start's registration check end with the fixture.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  explicit AutoHost(const char* setting, bool profile = true) : Timed(signed_in_with(setting)) {
    (void)qz_stream::account::save_token_for(qz_stream::account::Role::Host, "host-cred");
    effects.start_company_host_enrollment = [this](const std::string&, const std::string& name, const std::string& id,
                                                   const std::string&) {
      enrolled.push_back(name + "@" + id);
      company_host_enrollment_pending = true;
      return true;
    };
    effects.employee_authority = [] { return std::optional<std::string>("https://team.test"); };
    effects.default_device_name = [] { return std::string("desk-7"); };
    // A company host start finds no service and no saved registration: nothing is launched.
    effects.service_status = [] { return std::uint8_t(0); };
    effects.setup_helper_unavailable = [] { return std::optional<std::string>("no setup helper in this test"); };
    effects.check_registration = [gate = gate] {
      std::unique_lock lock(gate->m);
      gate->cv.wait_for(lock, 60s, [&] { return gate->open; });
      return std::optional<qz_stream::team_host::CheckedRegistration>();
    };
    effects.launch_managed_host = []() -> qz_stream::team_host::ManagedHostChild { qz_base::fail("no host in this test"); };
    effects.launch_personal_host = [](const std::vector<std::string>&) -> qz_stream::team_host::ManagedHostChild {
      qz_base::fail("no host in this test");
    };
    // The company's workspace list the start asks for is not answered: each case's company
    // state below stands for what the company directory said.
    effects.refresh_team_workspaces = [this] { ++workspace_refreshes; };
    qz_launcher_test::answer_profile_refresh(*this, profile ? std::optional(qz_signal::login::AccountProfile{})
                                                            : std::nullopt);
    EXPECT_TRUE(qz_launcher_test::sign_in_as_the_launcher_opens(*this, profile));
    EXPECT_TRUE(host_token_present) << "the start read the saved Personal Host registration";
    // From here on the refreshes the automatic start asks for are counted.
    effects.refresh_profile = [this] { ++profile_refreshes; };
    company_access = 1;
  }
  ~AutoHost() {
    std::lock_guard lock(gate->m);
    gate->open = true;
    gate->cv.notify_all();
  }
  std::string outcome() const {
    // A start began: the company host's first attempt, or the Personal Host's first word (its
    // start for the signed-in account, against the loopback directory where nothing listens).
    if (managed_host_state.attempt > 0) return "company host";
    if (!personal_host_status.empty()) return "personal host";
    if (!enrolled.empty()) return "registration " + enrolled.front();
    return auto_host ? "waiting" : "disarmed";
  }
};

TEST(AutoHostStart, ModesAgainstTheRegistration) {
  struct Case {
    const char* setting;
    Reg registration;
    bool profile;
    std::string want;
  } cases[] = {
      {"automatic-team-host-disabled", Reg::Accepted, true, "disarmed"},
      {"auto-personal-host", Reg::Accepted, true, "disarmed"},
      {"auto-personal-host", Reg::NotRegistered, true, "personal host"},
      {nullptr, Reg::Accepted, true, "company host"},
      {nullptr, Reg::Checking, true, "waiting"},
      {"auto-host", Reg::Accepted, true, "company host"},
      {"auto-host", Reg::Rejected, true, "disarmed"},
      {"auto-host", Reg::Unknown, true, "disarmed"},
      {"auto-personal-host", Reg::NotRegistered, false, "waiting"},
  };
  for (const auto& c : cases) {
    AutoHost app(c.setting, c.profile);
    app.company_host_registration = c.registration;
    app.process_background();
    EXPECT_EQ(app.outcome(), c.want) << (c.setting ? c.setting : "no key") << " / " << int(c.registration);
  }
}

TEST(AutoHostStart, ProfileRetriedTwiceTenSecondsApartThenGivesUpAt120Seconds) {
  // The profile refresh the start asks for is never answered.
  AutoHost app("auto-host", false);
  app.company_access = 0;
  app.company_host_registration = Reg::NotRegistered;
  // The timeline: how far the clock moves before a pass, and the profile refreshes asked for.
  const std::pair<std::chrono::seconds, int> timeline[] = {{0s, 0}, {10s, 1}, {9s, 1}, {1s, 2}, {30s, 2}};
  for (const auto& [step, refreshes] : timeline) {
    app.manual.advance(step);
    app.process_background();
    EXPECT_EQ(app.profile_refreshes, refreshes) << "after " << step.count() << " s more";
  }
  EXPECT_TRUE(app.auto_host);
  app.manual.advance(120s - 50s - 1ms);
  app.process_background();
  EXPECT_TRUE(app.auto_host);
  app.manual.advance(1ms);
  app.process_background();
  EXPECT_FALSE(app.auto_host);
  EXPECT_TRUE(app.hosting_touched);
}

TEST(AutoHostStart, CompanyRegistrationWithTheOnlyCompany) {
  // The computer name is the host settings' Computer Name under the settings' own rule, else the
  // device name; a name that fails the rule, or settings that cannot be read, end it quietly.
  struct Case {
    const char* what;
    std::vector<std::string> teams;
    std::optional<std::string> host_conf;  // none: host.conf is a folder, which cannot be read
    std::string want;
  } cases[] = {
      {"one company", {"ws-1"}, "", "registration desk-7@ws-1"},
      {"two companies", {"ws-1", "ws-2"}, "", "waiting"},
      {"none of the account's", {"ws-9"}, "", "disarmed"},
      {"the saved Computer Name", {"ws-1"}, "name = Front Desk\n", "registration Front Desk@ws-1"},
      {"an empty Computer Name", {"ws-1"}, "name =\n", "registration desk-7@ws-1"},
      {"a Computer Name with a control character", {"ws-1"}, "name = Front\x01" "Desk\n", "disarmed"},
      {"a Computer Name of 129 characters", {"ws-1"}, "name = " + std::string(129, 'n') + "\n", "disarmed"},
      {"settings that cannot be read", {"ws-1"}, std::nullopt, "disarmed"},
  };
  for (const auto& c : cases) {
    AutoHost app(nullptr);
    qz_test::TempFolder dir("qz-autohost");
    app.host_settings_path = dir.path / "host.conf";
    if (c.host_conf) {
      std::ofstream(app.host_settings_path) << *c.host_conf;
    } else {
      std::filesystem::create_directory(app.host_settings_path);
    }
    app.company_host_registration = Reg::NotRegistered;
    app.team_workspaces = {{"ws-1", "Acme", false}, {"ws-2", "Beta", false}};
    for (const auto& id : c.teams) app.account_teams.push_back({id, "", "member"});
    app.process_background();
    EXPECT_EQ(app.outcome(), c.want) << c.what;
  }
}

TEST(AutoHostStart, EndsWhenSettingsOrPreferenceChange) {
  {
    // Disabled while armed: the registration it started is abandoned.
    AutoHost app(nullptr);
    int abandoned = 0;
    app.effects.abandon_company_host_enrollment = [&] { ++abandoned; };
    app.company_host_registration = Reg::NotRegistered;
    app.team_workspaces = {{"ws-1", "Acme", false}};
    app.account_teams = {{"ws-1", "Acme", "member"}};
    app.process_background();
    ASSERT_TRUE(app.auto_host && app.auto_host->enrollment_started);
    // "Host Automatically" switched off on the Settings page: the next pass ends it.
    ASSERT_TRUE(app.settings.write_and_save(host_automatically(), "off", {settings_view::SettingsTarget::Client}).first);
    app.process_background();
    EXPECT_FALSE(app.auto_host);
    EXPECT_EQ(abandoned, 1);
  }
  for (const char* setting : {"auto-host", "auto-personal-host"}) {
    AutoHost app(setting);
    app.session_preference = 2;
    app.company_host_registration = Reg::Checking;
    app.process_background();
    // Remote access at sign-in turned off ends the company modes only.
    EXPECT_EQ(app.auto_host.has_value(), std::string(setting) == "auto-personal-host") << setting;
  }
}

TEST(AutoHostStart, AWorkspaceListUpgradesOnlyAPersonalArming) {
  for (const char* setting : {static_cast<const char*>("auto-personal-host"), static_cast<const char*>(nullptr)}) {
    AutoHost app(setting);
    app.company_host_registration = Reg::Checking;
    const auto armed_at = app.auto_host->deadline;
    app.manual.advance(30s);
    ASSERT_TRUE(app.team.tx.send(TeamUpdate{TeamUpdate::Workspaces{std::nullopt, TeamUpdate::WorkspaceList{}, 1}}));
    app.process_background();
    ASSERT_TRUE(app.auto_host);
    if (setting) {
      EXPECT_EQ(app.auto_host->mode, auto_host::Either);
      EXPECT_EQ(app.auto_host->deadline, armed_at + 30s);
    } else {
      EXPECT_EQ(app.auto_host->mode, auto_host::CompanyOnly);
      EXPECT_EQ(app.auto_host->deadline, armed_at);
    }
  }
}

// --- the sign-in access setup ---

struct SetupApp : Timed {
  std::atomic<std::uint8_t> status{0};
  std::atomic<int> status_reads{0};
  std::vector<std::pair<bool, bool>> requests;
  std::vector<std::uint8_t> saved;
  const char* program = "exit 0";
  std::uint8_t status_after = 1;
  SetupApp() {
    assume_window = true;
    company_host_registration = Reg::Accepted;
    session_setup_checked_at = manual.now();
    effects.service_status = [this] {
      ++status_reads;
      return status.load();
    };
    effects.setup_helper_unavailable = [] { return std::optional<std::string>(); };
    effects.unsupported_desktop = [] { return std::optional<std::string>(); };
    effects.save_setup_preference = [this](std::uint8_t value) {
      saved.push_back(value);
      return std::optional<std::string>();
    };
    effects.start_setup_program = [this](bool enable, bool update)
        -> std::variant<qz_stream::team_host::ManagedHostChild, std::string> {
      requests.emplace_back(enable, update);
      const pid_t pid = qz_launcher_test::ended_child(program, false);
      status = status_after;
      return qz_stream::team_host::ManagedHostChild(pid);
    };
  }
  // The periodic probe reads this fixture's status: it must end before the fixture does.
  ~SetupApp() { service_probe_thread.reset(); }
  // One background pass, then the passes until the periodic probe it started has answered.
  void pass_and_probe() {
    process_background();
    while (service_probe_thread) process_background();
  }
};

TEST(SessionSetup, ARegistrationResultPreparesTheSetup350MsAfterTheNextFrame) {
  SetupApp app;
  app.registration_setup_decisions();
  EXPECT_TRUE(app.session_setup_after_frame);
  EXPECT_EQ(app.tab, 4);
  EXPECT_EQ(app.settings_section, 2);
  app.process_background();
  EXPECT_TRUE(app.requests.empty());  // waits for a frame
  app.frame_drawn_at(app.manual.now());
  app.process_background();
  EXPECT_EQ(*app.wait_until - app.manual.now(), std::chrono::milliseconds(350)) << "the loop wakes for it";
  app.manual.advance(349ms);
  app.process_background();
  EXPECT_TRUE(app.requests.empty());
  app.manual.advance(1ms);
  app.process_background();
  ASSERT_EQ(app.requests.size(), 1u);
  EXPECT_EQ(app.requests[0], std::make_pair(true, false));
  // Its exit is taken in the same pass.
  EXPECT_FALSE(app.session_setup_child);
  EXPECT_EQ(app.session_setup_status,
            "Remote access at Linux sign-in is configured. Online availability is not yet confirmed.");
  EXPECT_EQ(app.managed_host_state.phase, host_effects::ManagedHostState::SystemService);
}

TEST(SessionSetup, RegistrationCheckResultsDecideTheSetup) {
  using U = enrollment::CompanyHostRegistrationUpdate;
  struct Case {
    const char* what;
    U update;
    bool retry_pending;
    Reg stored;
    bool prepared;
    std::vector<std::pair<bool, bool>> requests;
    std::string status;
  } cases[] = {
      {"accepted", {Reg::Accepted, 3}, false, Reg::Accepted, true, {},
       "Setting up remote access at the Linux sign-in screen. Approve the administrator prompt to continue."},
      {"accepted, a retry was asked for", {Reg::Accepted, 3}, true, Reg::Accepted, false, {{true, false}},
       "Remote access at Linux sign-in is configured. Online availability is not yet confirmed."},
      {"rejected, a retry was asked for", {Reg::Rejected, 3}, true, Reg::Rejected, false, {},
       "Company computer registration could not be verified. Setup was not requested."},
      {"the check failed", {std::string("directory unreachable"), 3}, false, Reg::Unknown, false, {}, ""},
      {"an older check", {Reg::Accepted, 2}, true, Reg::Checking, false, {}, ""},
  };
  for (const auto& c : cases) {
    SetupApp app;
    app.company_host_registration = Reg::Checking;
    app.registration_generation = 3;
    app.session_setup_retry_requested = c.retry_pending;
    ASSERT_TRUE(app.company_host_registration_updates.tx.send(c.update));
    app.process_background();
    app.process_background();  // a setup program it started is looked at in the next pass
    EXPECT_EQ(app.company_host_registration, c.stored) << c.what;
    EXPECT_EQ(app.session_setup_after_frame, c.prepared) << c.what;
    EXPECT_EQ(app.requests, c.requests) << c.what;
    EXPECT_EQ(app.session_setup_status, c.status) << c.what;
  }
}

TEST(SessionSetup, SetupProgramOutcomes) {
  struct Case {
    const char* what;
    const char* program;
    std::uint8_t status_after;
    bool disabling, updating;
    std::string text;
  } cases[] = {
      {"enabled", "exit 0", 1, false, false,
       "Remote access at Linux sign-in is configured. Online availability is not yet confirmed."},
      {"enable cancelled", "exit 126", 0, false, false,
       "Administrator approval was cancelled or setup could not finish. Check registration and select Try again."},
      {"success but not active", "exit 0", 0, false, false,
       "Administrator approval was cancelled or setup could not finish. Check registration and select Try again."},
      {"killed", "kill -TERM $$", 1, false, false,
       "Administrator approval was cancelled or setup could not finish. Check registration and select Try again."},
      {"disabled", "exit 0", 2, true, false, "Remote access at Linux sign-in is disabled. You can enable it here again."},
      {"disable failed", "exit 1", 1, true, false,
       "Disabling remote access was cancelled or could not finish. The current service state is shown above; clear the "
       "setting to retry."},
      {"updated", "exit 0", 1, false, true,
       "The protected Linux sign-in service was updated. Online availability is not yet confirmed."},
      {"update failed", "exit 2", 1, false, true,
       "The protected service update was cancelled or could not finish. The current service state is shown above; "
       "select Update to retry."},
  };
  for (const auto& c : cases) {
    SetupApp app;
    app.program = c.program;
    app.status_after = c.status_after;
    // Disabling and updating act on a service that serves this user.
    app.status = c.disabling || c.updating ? 1 : 0;
    app.request_linux_session_setup(!c.disabling, c.updating);
    EXPECT_EQ(app.saved, std::vector<std::uint8_t>{std::uint8_t(c.disabling ? 2 : 1)}) << c.what;
    ASSERT_TRUE(app.session_setup_child) << c.what;
    app.process_background();
    EXPECT_FALSE(app.session_setup_child) << c.what;
    EXPECT_EQ(app.session_setup_status, c.text) << c.what;
    EXPECT_EQ(app.session_status, c.status_after) << c.what;
  }
}

// The card's sign-in controls as the dispatch carries them out.
TEST(SessionSetup, TheCardsTurnOffRetryAndUpdateRequests) {
  struct Case {
    std::uint8_t status;
    std::optional<std::string> save_error;
    std::vector<std::uint8_t> saved;
    std::uint8_t preference;
    std::string text;
  } cases[] = {
      {0, std::nullopt, {2}, 2, "Remote access at Linux sign-in is off. You can enable it here later."},
      {2, std::nullopt, {2}, 2, "Remote access at Linux sign-in is off. You can enable it here later."},
      {0, std::string("Could not save the setting: disk full"), {2}, 1, "Could not save the setting: disk full"},
      {1, std::nullopt, {}, 1, ""},  // an enabled service is turned off by disabling it, not here
      {3, std::nullopt, {}, 1, ""},
  };
  for (const auto& c : cases) {
    SetupApp app;
    app.session_status = c.status;
    app.session_preference = 1;
    app.session_setup_offered = true;
    app.effects.save_setup_preference = [&app, &c](std::uint8_t value) {
      app.saved.push_back(value);
      return c.save_error;
    };
    app.apply(Action(Action::Kind::TurnOffLinuxSessionPreference));
    EXPECT_EQ(app.saved, c.saved) << int(c.status);
    EXPECT_EQ(app.session_preference, c.preference) << int(c.status);
    EXPECT_EQ(app.session_setup_status, c.text) << int(c.status);
    EXPECT_EQ(app.session_setup_offered, c.preference != 2) << int(c.status);
  }
  const std::pair<Action::Kind, std::string> asks[] = {
      {Action::Kind::RetryLinuxSessionSetup,
       "Checking company computer registration before retrying remote sign-in setup…"},
      {Action::Kind::UpdateLinuxSessionService,
       "Checking company computer registration before updating the protected service…"},
  };
  for (const auto& [kind, text] : asks) {
    SetupApp app;
    app.effects.check_registration = []() -> std::optional<qz_stream::team_host::CheckedRegistration> {
      throw qz_base::Error("offline");
    };
    app.apply(Action(kind));
    EXPECT_EQ(app.session_setup_status, text);
    EXPECT_EQ(app.company_host_registration, Reg::Checking);
    EXPECT_EQ(app.session_setup_retry_requested, kind == Action::Kind::RetryLinuxSessionSetup);
    EXPECT_EQ(app.service_update_requested, kind == Action::Kind::UpdateLinuxSessionService);
    // While a setup program runs nothing is asked again.
    SetupApp busy;
    busy.session_setup_child = qz_stream::team_host::ManagedHostChild(qz_launcher_test::ended_child("exit 0", false));
    busy.apply(Action(kind));
    EXPECT_EQ(busy.company_host_registration, Reg::Accepted);
    EXPECT_EQ(busy.session_setup_status, "");
    busy.process_background();
  }
}

TEST(SessionSetup, UnreadableSetupResult) {
  SetupApp app;
  app.request_linux_session_setup(true, false);
  ASSERT_TRUE(app.session_setup_child);
  ASSERT_EQ(::waitpid(pid_t(app.session_setup_child->id()), nullptr, 0), pid_t(app.session_setup_child->id()));
  app.process_background();
  EXPECT_FALSE(app.session_setup_child);
  EXPECT_EQ(app.session_setup_status.rfind("Could not read the Linux setup result: ", 0), 0u);
  EXPECT_TRUE(app.session_setup_status.ends_with(". Select Try again."));
}

TEST(SessionSetup, StatusPolledAtMostEvery5SecondsAndTheHostStateFollows) {
  SetupApp app;
  app.session_preference = 2;  // no automatic setup in the way
  app.pass_and_probe();
  EXPECT_EQ(app.status_reads, 1);
  app.status = 1;
  app.manual.advance(4999ms);
  app.pass_and_probe();
  EXPECT_EQ(app.status_reads, 1);
  EXPECT_EQ(app.managed_host_state.phase, host_effects::ManagedHostState::Idle);
  app.manual.advance(1ms);
  app.pass_and_probe();
  EXPECT_EQ(app.status_reads, 2);
  EXPECT_EQ(app.managed_host_state.phase, host_effects::ManagedHostState::SystemService);
  app.status = 2;
  app.manual.advance(5s);
  app.pass_and_probe();
  EXPECT_EQ(app.managed_host_state.phase, host_effects::ManagedHostState::Idle);
}

TEST(SessionSetup, NothingAutomaticWhileHiddenOrTurnedOff) {
  struct Case {
    const char* what;
    bool hidden, consented_now;
    std::uint8_t preference;
  } cases[] = {
      {"started hidden", true, false, 0},
      {"consent given in this run", false, true, 0},
      {"turned off", false, false, 2},
  };
  for (const auto& c : cases) {
    SetupApp app;
    app.start_hidden = c.hidden;
    app.consented_this_run = c.consented_now;
    app.session_preference = c.preference;
    app.process_background();
    app.manual.advance(1s);
    app.process_background();
    EXPECT_TRUE(app.requests.empty()) << c.what;
    EXPECT_FALSE(app.session_setup_at) << c.what;
  }
}

// --- certificates ---

TEST(Certificates, NoTrustPromptApprovesOnlyAFirstSeenTarget) {
  qz_test::TempFolder dir("qz-trust");
  struct Case {
    const char* what;
    bool no_prompt, changed;
    bool dialog;
  } cases[] = {
      {"first seen, no prompt", true, false, false},
      {"changed certificate, no prompt", true, true, true},
      {"first seen, prompt", false, false, true},
  };
  for (const auto& c : cases) {
    Timed app;
    app.client_settings_path = dir.path / "config";
    std::ofstream(app.client_settings_path) << (c.no_prompt ? "no-trust-prompt = true\n" : "\n");
    std::vector<std::string> approved;
    app.effects.approve = [&](const viewer_launch::Unapproved& t) -> std::optional<std::string> {
      approved.push_back(t.address);
      return std::nullopt;
    };
    ASSERT_TRUE(app.launcher.tx.send(viewer_launch::Update{viewer_launch::Update::Untrusted{
        {"10.0.0.5:7000", "0123456789abcdef0123456789abcdef", c.changed}, app.directory_generation}}));
    app.process_background();
    EXPECT_EQ(app.unapproved.has_value(), c.dialog) << c.what;
    EXPECT_EQ(approved.empty(), c.dialog) << c.what;
    if (!c.dialog) {
      EXPECT_EQ(app.notice, "Trusted 10.0.0.5:7000 without asking — 0123456789abcdef…");
    }
    // The dialog's answer: approving twice approves once.
    Action approve;
    approve.kind = Action::Kind::ApproveCertificate;
    app.apply(approve);
    app.apply(approve);
    EXPECT_EQ(approved.size(), 1u) << c.what;
  }
}

}  // namespace
