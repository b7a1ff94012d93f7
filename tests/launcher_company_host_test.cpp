// Registering this computer with a company from the launcher, in process against the fake Team
// service over https (the test authority): the key registration and the administrator's
// device-code approval through a fake `xdg-open` first on PATH that records its arguments, then
// the registration check of the saved file. The profile (QUENZEL_PROFILE_DIR) is this program's
// own, and so is its data folder (the capture lock); the enrollment's waits run on a manual clock.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/harness.hpp"
#include "launcher/support/page_state.hpp"
#include "launcher/support/tests/fake_services.hpp"
#include "stream/hostlock.hpp"
#include "signal/tls_trust.hpp"
#include "stream/configdir.hpp"
#include "tests/fakes/directory_tls.hpp"
#include "tests/fakes/team_enroll.hpp"
#include "tests/support/private_profile.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace en = qz_launcher::enrollment;
using Reg = en::CompanyHostRegistration;

// Set before anything reads the profile root or the data folder: the tests that hold the capture
// lock and those whose registration checks it run at once, each in a process of its own.
const qz_test::PrivateProfile kProfile("qz-lchost", qz_test::PrivateProfile::DataHome::Own);

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CompanyHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qz_signal::tls_trust::add_extra_root(qz_test::TestAuthority::get().root_pem); }
  void SetUp() override {
    config_ = *qz_stream::configdir::dir();
    fs::remove_all(config_);
    fs::create_directories(config_);
    ::chmod(config_.c_str(), 0700);
    fake.set_clock([this] { return clock.unix_ms(); });
    fake.script("/v2/host/registration", {{.status = 200, .body = R"({"status":"active","host_id":"dev-1","workspace_id":"ws-1"})"}});
    app.first_run.complete = true;
    app.client_settings_path = tmp.path() / "config";
    std::ofstream(app.client_settings_path) << "signal = wss://" << fake.origin().substr(8) << "/v1/registry\n";
    app.host_settings_path = tmp.path() / "host.conf";
    std::ofstream(app.host_settings_path) << "name = desk\n";
    app.enrollment_environment.clock = &clock;
    app.company_host_registration = Reg::NotRegistered;
    // The approval page opener: records its arguments, one a line.
    fs::create_directories(tmp.path() / "bin");
    {
      std::ofstream(tmp.path() / "bin" / "xdg-open")
          << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (tmp.path() / "opened").string() << "\n";
    }
    ::chmod((tmp.path() / "bin" / "xdg-open").c_str(), 0755);
    ::setenv("PATH", (tmp.path() / "bin").string().append(":").append(std::getenv("PATH")).c_str(), 1);
  }
  void TearDown() override {
    // A registration that ended asks for a check of the saved registration on a thread of its
    // own, which talks to the fake service: the test ends once that check has answered, so the
    // thread never outlives the fake or the process (nor holds its connection at exit).
    EXPECT_TRUE(until([&] { return app.company_host_registration != Reg::Checking; }))
        << "the registration check answers";
    // Its answer comes before its thread has ended: that thread still lets go of the TLS
    // library's state for itself as it exits, which a process ending first would find held.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto left = qz_test::threads_named("qz-reg-");
    while (!left.empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      left = qz_test::threads_named("qz-reg-");
    }
    EXPECT_TRUE(left.empty()) << "waited 30 s for the registration threads to end; still running: "
                              << fmt::format("{}", fmt::join(left, ", "));
  }
  fs::path host_file() const { return config_ / "managed-host.json"; }
  // An administrator setup whose approval is never answered, with an opener that exits with
  // `status`: the card says what the browser made of the approval page, then the attempt is
  // abandoned.
  void approval_page_outcome(int status, const char* message) {
    std::ofstream(tmp.path() / "bin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (tmp.path() / "opened").string() << "\nexit " << status << "\n";
    fake.script("/v2/enrollment/code", {{.status = 201, .code_expires_in_ms = 600'000}});
    fake.script("/v2/enrollment/token", {{.status = 200, .held = true, .echo_approval = true}});
    app.start_company_host_enrollment(fake.origin() + "/", "desk", std::nullopt, std::nullopt);
    ASSERT_TRUE(until([&] { return app.company_host.phase() == en::AttemptPhase::AwaitingApproval; }));
    ASSERT_TRUE(until([&] { return app.company_host.message == message; }))
        << "waited 30 s for the browser's outcome; the card says: " << app.company_host.message.value_or("(nothing)");
    EXPECT_EQ(read_file(tmp.path() / "opened"), fake.origin() + "/team/activate#code=ABCD-1234\n");
    app.abandon_company_host_enrollment();
    EXPECT_EQ(app.company_host.phase(), en::AttemptPhase::Idle);
  }
  // Moves the manual clock on while the enrollment sleeps and (unless told not to) runs the
  // background pass, until `done` holds (30 s at most).
  template <class F>
  bool until(F done, bool background = true) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (auto next = clock.next_deadline(); next && clock.sleepers() > 0) clock.advance(*next - clock.now());
      if (background) app.process_background();
      std::this_thread::yield();
    }
    return true;
  }

  qz_test::TempDir tmp{"qz-lchost"};
  qz_base::ManualClock clock;
  qz_test::FakeTeamService fake{true};
  fs::path config_;
  qz_launcher::App app;
};

TEST_F(CompanyHost, RegisterWithKeyThenTheCheckAcceptsIt) {
  const std::string key(64, '5');
  const std::string authority = fake.origin() + "/";
  fake.script("/v2/enrollment/code", {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script("/v2/workspaces/ws-1/host-key-enrollments", {{.status = 200, .echo_approval = true}});

  // Refusals before anything is sent.
  app.start_company_host_enrollment(authority + "x", "desk", std::nullopt, en::KeyRegistration{"ws-1", key});
  EXPECT_EQ(app.company_host.message, "The hosted directory changed. Review it before registering this Host.");
  app.start_company_host_enrollment(authority, "laptop", std::nullopt, en::KeyRegistration{"ws-1", key});
  EXPECT_EQ(app.company_host.message, "The saved Computer Name changed or could not be read. Review it before registering.");
  app.company_host_registration = Reg::Accepted;
  app.start_company_host_enrollment(authority, "desk", std::nullopt, en::KeyRegistration{"ws-1", key});
  EXPECT_EQ(app.company_host.message, "Quenzel will not replace the existing company Host registration.");
  app.company_host_registration = Reg::NotRegistered;
  EXPECT_TRUE(fake.requests().empty());

  app.company_host.registration_key_input = key;
  app.start_company_host_enrollment(authority, "desk", std::nullopt, en::KeyRegistration{"ws-1", key});
  EXPECT_TRUE(app.company_host.registration_key_input.empty()) << "the key input is emptied at once";
  EXPECT_EQ(app.company_host.phase(), en::AttemptPhase::Starting);
  ASSERT_TRUE(until([&] { return app.company_host.phase() == en::AttemptPhase::Idle; }));
  EXPECT_EQ(app.company_host.message,
            "Company computer registered. Manage access in company computers; start the Host separately when ready. "
            "Checking the saved registration…");
  EXPECT_TRUE(fs::exists(host_file()));
  ASSERT_TRUE(until([&] { return app.company_host_registration != Reg::Checking; }));
  EXPECT_EQ(app.company_host_registration, Reg::Accepted);
  ASSERT_TRUE(app.checked_registration);
  EXPECT_EQ(app.checked_registration->fingerprint.size(), 64u);
  EXPECT_FALSE(fs::exists(tmp.path() / "opened")) << "a key registration opens no page";
}

TEST_F(CompanyHost, AdministratorSetupOpensTheApprovalPageOnce) {
  fake.script("/v2/enrollment/code", {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script("/v2/enrollment/token", {{.status = 428}, {.status = 200, .echo_approval = true}});
  app.start_company_host_enrollment(fake.origin() + "/", "desk", std::nullopt, std::nullopt);
  ASSERT_TRUE(until([&] { return app.company_host.phase() != en::AttemptPhase::Starting; }));
  ASSERT_EQ(app.company_host.phase(), en::AttemptPhase::AwaitingApproval);
  const auto shown = *app.company_host.attempt.instructions;
  EXPECT_EQ(shown.code, "ABCD-1234");
  EXPECT_EQ(shown.host_fingerprint.size(), 64u);
  // The browser may have opened the page by the turn that shows the approval wait; either way the
  // card says what was done with the page.
  EXPECT_TRUE(app.company_host.message == "Opening the approval page in your browser…" ||
              app.company_host.message == "Approval page opened in your browser.")
      << app.company_host.message.value_or("(none)");
  ASSERT_TRUE(until([&] { return fs::exists(tmp.path() / "opened") && !read_file(tmp.path() / "opened").empty(); }));
  EXPECT_EQ(read_file(tmp.path() / "opened"), fake.origin() + "/team/activate#code=ABCD-1234\n");

  ASSERT_TRUE(until([&] { return app.company_host.phase() == en::AttemptPhase::Idle; }));
  EXPECT_TRUE(fs::exists(host_file()));
  ASSERT_TRUE(until([&] { return app.company_host_registration != Reg::Checking; }));
  EXPECT_EQ(app.company_host_registration, Reg::Accepted);
  EXPECT_EQ(app.checked_registration->fingerprint, shown.host_fingerprint);
}

TEST_F(CompanyHost, TheCardSaysTheBrowserOpenedTheApprovalPage) {
  approval_page_outcome(0, "Approval page opened in your browser.");
}

TEST_F(CompanyHost, TheCardSaysTheBrowserCouldNotOpenTheApprovalPage) {
  approval_page_outcome(3, "Could not open the approval page. Open it again to retry.");
}

TEST_F(CompanyHost, AnAbandonedRegistrationsLateResultIsIgnored) {
  fake.script("/v2/enrollment/code", {{.status = 201, .code_expires_in_ms = 600'000}});
  // The approval poll is never answered: the attempt waits in AwaitingApproval until abandoned.
  fake.script("/v2/enrollment/token", {{.status = 200, .held = true, .echo_approval = true}});
  app.start_company_host_enrollment(fake.origin() + "/", "desk", std::nullopt, std::nullopt);
  ASSERT_TRUE(until([&] { return app.company_host.phase() == en::AttemptPhase::AwaitingApproval; }));
  app.abandon_company_host_enrollment();
  EXPECT_EQ(app.company_host.phase(), en::AttemptPhase::Idle);
  EXPECT_FALSE(app.company_host_enrollment_pending);
  std::vector<en::CompanyHostEnrollmentUpdate> late;
  ASSERT_TRUE(until([&] {
    for (auto r = app.company_host_enrollment.rx.try_recv(); r.value; r = app.company_host_enrollment.rx.try_recv()) {
      late.push_back(std::move(*r.value));
    }
    return !late.empty() && late.back().kind == en::CompanyHostEnrollmentUpdate::Kind::Finished;
  }, false));
  EXPECT_EQ(late.back().outcome, 0);
  late.back().outcome = en::kCompanyHostEnrollmentSucceeded;
  ASSERT_TRUE(app.company_host_enrollment.tx.send(std::move(late.back())));
  app.process_background();
  EXPECT_FALSE(app.company_host.message);
  EXPECT_EQ(app.company_host_registration, Reg::NotRegistered);
}

// The card the user sees, drawn headless from the application's state: clicks by control
// label, the action applied as the window's dispatch does.
struct CardDriver {
  explicit CardDriver(qz_launcher::App& app) : app(app) {
    qz_launcher::settings_view::Environment env;
    env.client_path = [&app] { return app.client_settings_path; };
    env.host_path = [&app] { return app.host_settings_path; };
    env.login_status = [] { return qz_stream::login_item::LoginItemStatus::Disabled; };
    env.reconcile_login = [](bool, bool) { return std::optional<std::string>(); };
    app.settings = qz_launcher::settings_view::SettingsState::load(env);
    app.effects.default_device_name = [] { return std::string("fallback"); };
  }
  void frame() {
    h.frame([&] { draw(); });
  }
  // Clicks the control and applies what the card chose; false when it chose nothing.
  bool click(const std::string& control) {
    frame();
    chosen.reset();
    h.click(trace.centre(control), [&] { draw(); });
    if (chosen) app.apply(*chosen);
    return chosen.has_value();
  }
  void draw() {
    trace = {};
    if (auto a = app.draw_company_card(&trace)) chosen = std::move(a);
  }
  qz_launcher::App& app;
  qz_launcher::kit::Harness h{qz_launcher::i18n::kEnglish, 1.0f, ImVec2(900, 3000)};
  en::CardTrace trace;
  std::optional<qz_launcher::Action> chosen;
};

TEST_F(CompanyHost, TheCardRegistersWithAKeyAndShowsTheAcceptedFingerprint) {
  fake.script("/v2/enrollment/code", {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script("/v2/workspaces/ws-1/host-key-enrollments", {{.status = 200, .echo_approval = true}});
  CardDriver card(app);
  card.click("Advanced registration: company ID and key");
  app.company_host.company_id_input = "ws-1";
  app.company_host.registration_key_input = std::string(64, '5');
  ASSERT_TRUE(card.click("Register with key"));
  EXPECT_TRUE(app.company_host.registration_key_input.empty());
  EXPECT_FALSE(app.company_host.message) << *app.company_host.message;
  ASSERT_TRUE(until([&] { return app.company_host.phase() == en::AttemptPhase::Idle; }));
  card.frame();
  EXPECT_TRUE(card.trace.shows("Company computer registered. Manage access in company computers; start the Host "
                               "separately when ready. Checking the saved registration…"));
  EXPECT_TRUE(fs::exists(host_file()));
  ASSERT_TRUE(until([&] { return app.company_host_registration != Reg::Checking; }));
  card.frame();
  EXPECT_TRUE(card.trace.shows("Registered with company"));
  ASSERT_TRUE(app.checked_registration);
  EXPECT_TRUE(card.trace.shows(app.checked_registration->fingerprint));
  EXPECT_TRUE(card.trace.controls.count("Start company host"));
}

TEST_F(CompanyHost, TheCardFollowsTheAdministratorApprovalToAcceptance) {
  fake.script("/v2/enrollment/code", {{.status = 201, .code_expires_in_ms = 600'000}});
  fake.script("/v2/enrollment/token", {{.status = 428}, {.status = 200, .echo_approval = true}});
  app.clock = &clock;  // the remaining time is read on the clock the fake dates the code by
  CardDriver card(app);
  card.click("Administrator setup");
  ASSERT_TRUE(card.click("Open manual approval"));
  ASSERT_TRUE(until([&] { return app.company_host.phase() != en::AttemptPhase::Starting; }));
  ASSERT_EQ(app.company_host.phase(), en::AttemptPhase::AwaitingApproval);
  card.click("Approve on another device");
  const auto shown = *app.company_host.attempt.instructions;
  EXPECT_TRUE(card.trace.shows("Computer: desk"));
  EXPECT_TRUE(card.trace.shows(shown.code));
  EXPECT_TRUE(card.trace.shows(shown.host_fingerprint));
  EXPECT_TRUE(card.trace.shows("Approval window: about 10 minutes remaining."));
  ASSERT_TRUE(until([&] { return fs::exists(tmp.path() / "opened") && !read_file(tmp.path() / "opened").empty(); }));
  EXPECT_EQ(read_file(tmp.path() / "opened"), fake.origin() + "/team/activate#code=" + shown.code + "\n");
  ASSERT_TRUE(until([&] { return app.company_host_registration == Reg::Accepted; }));
  card.frame();
  EXPECT_TRUE(card.trace.shows(shown.host_fingerprint));
  EXPECT_TRUE(card.trace.shows("Registered with company"));
}

// Receiving connections is on (the default): the launcher's own idle support host holds the
// capture, and this process stands in for its child. Registering this computer first asks that
// host to let go; nothing is sent until it has exited, then the registration runs, and the
// support host comes back once the registration no longer needs the capture.
class WhileReceiving : public CompanyHost {
 protected:
  void SetUp() override {
    CompanyHost::SetUp();
    app.support_page = std::make_unique<qz_launcher::support_view::State>(
        qz_launcher::support_view::State::load(services));
    host->child = std::pair<pid_t, bool>{::getpid(), true};
    services->starts.push_back(host);
    services->owner = ::getpid();
    qz_stream::hostlock::hold_in(lock_dir, ::getpid());
    ASSERT_TRUE(pass_until([&] { return app.support_page->host != nullptr; })) << "the support host runs";
  }
  void TearDown() override {
    CompanyHost::TearDown();
    (void)qz_stream::hostlock::release_in(lock_dir, ::getpid());
  }
  // Background passes, with the support page's workers run after each, until `done` (200 at most).
  template <class F>
  bool pass_until(F done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      app.process_background();
      services->run_workers();
    }
    return done();
  }
  // The registration started by hand on the card, or by the automatic host start for the
  // account's only company; the worker's outcome for that start.
  void register_while_receiving(bool automatic, const std::string& outcome) {
    fake.script("/v2/enrollment/code", {{.status = 201, .code_expires_in_ms = 600'000}});
    fake.script("/v2/workspaces/ws-1/host-key-enrollments", {{.status = 200, .echo_approval = true}});
    if (automatic) {
      app.company_access = 1;
      app.team_workspaces = {{"ws-1", "Acme"}};
      app.account_teams = {{"ws-1", "Acme", "member"}};
      app.effects.employee_authority = [this] { return std::optional<std::string>(fake.origin() + "/"); };
      app.effects.refresh_team_workspaces = [] {};
      app.auto_host = qz_launcher::auto_host::arm(std::nullopt, qz_launcher::auto_host::CompanyOnly, app.clock->now());
      app.process_background();
    } else {
      CardDriver card(app);
      card.click("Advanced registration: company ID and key");
      app.company_host.company_id_input = "ws-1";
      app.company_host.registration_key_input = std::string(64, '5');
      ASSERT_TRUE(card.click("Register with key"));
    }
    EXPECT_EQ(app.company_host.message,
              "Preparing this computer for company registration. Waiting for its idle support host to exit…");
    EXPECT_TRUE(host->release_asked);
    app.process_background();
    EXPECT_TRUE(app.company_host.prepared) << "waits while the support host runs";
    EXPECT_TRUE(fake.requests().empty());
    // The support host exits and gives the capture up.
    ASSERT_TRUE(qz_stream::hostlock::release_in(lock_dir, ::getpid()));
    services->owner.reset();
    host->exited = true;
    ASSERT_TRUE(until([&] { return !app.company_host.prepared && app.company_host.phase() == en::AttemptPhase::Idle; }));
    EXPECT_EQ(app.company_host.message, outcome);
    EXPECT_TRUE(host->dropped);
    // Receiving connections comes back with a new support host.
    ASSERT_TRUE(pass_until([&] { return services->hosts.size() == 2 && app.support_page->host != nullptr; }));
    EXPECT_FALSE(app.support_page->enrollment_hold);
    EXPECT_FALSE(app.support_page->handoff);
  }
  std::shared_ptr<qz_launcher_test::FakeServices> services = std::make_shared<qz_launcher_test::FakeServices>();
  std::shared_ptr<qz_launcher_test::FakeHost> host = std::make_shared<qz_launcher_test::FakeHost>();
  fs::path lock_dir = qz_stream::hostlock::lock_path()->parent_path();
};

// Cancelled while the support host winds down: no worker starts, nothing is sent, and receiving
// connections comes back once the released host has exited.
TEST_F(WhileReceiving, CancellingWhileTheSupportHostWindsDownStartsNothing) {
  CardDriver card(app);
  card.click("Advanced registration: company ID and key");
  app.company_host.company_id_input = "ws-1";
  app.company_host.registration_key_input = std::string(64, '5');
  ASSERT_TRUE(card.click("Register with key"));
  ASSERT_TRUE(app.company_host.prepared);
  ASSERT_TRUE(card.click("Cancel"));
  EXPECT_EQ(app.company_host.message,
            "Company registration cancelled. Any existing support session can finish normally.");
  EXPECT_EQ(app.company_host.phase(), en::AttemptPhase::Idle);
  EXPECT_FALSE(app.support_page->enrollment_hold);
  ASSERT_TRUE(app.support_page->handoff) << "the released host is waited for";
  ASSERT_TRUE(qz_stream::hostlock::release_in(lock_dir, ::getpid()));
  services->owner.reset();
  host->exited = true;
  ASSERT_TRUE(pass_until([&] { return services->hosts.size() == 2 && app.support_page->host != nullptr; }));
  EXPECT_FALSE(app.support_page->handoff);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(fs::exists(host_file()));
}

TEST_F(WhileReceiving, TheCardsKeyRegistrationWaitsForTheSupportHost) {
  register_while_receiving(false,
                           "Company computer registered. Manage access in company computers; start the Host "
                           "separately when ready. Checking the saved registration…");
  EXPECT_TRUE(fs::exists(host_file()));
}

TEST_F(WhileReceiving, TheAutomaticRegistrationWaitsForTheSupportHost) {
  // This profile holds no company sign-in: the worker's request is refused before anything is
  // sent, which shows that it ran.
  register_while_receiving(true, "Employee company access is no longer authorized. Sign in again, then request registration.");
  EXPECT_FALSE(app.auto_host) << "a failed automatic registration is not retried";
}

}  // namespace
