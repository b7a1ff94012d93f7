// The launcher's Team viewer enrollment in process against the fake Team service over https
// (the test authority): the worker's updates and file, and the application's attempt state
// through start, cancel and abandon. The enrollment's waits run on a manual clock that the
// test moves on whenever the run sleeps. The profile (QUENZEL_PROFILE_DIR) is this program's own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "launcher/enrollment/team.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/harness.hpp"
#include "signal/tls_trust.hpp"
#include "stream/configdir.hpp"
#include "tests/fakes/directory_tls.hpp"
#include "tests/fakes/team_enroll.hpp"
#include "tests/support/private_profile.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace en = qz_launcher::enrollment;
namespace te = qz_stream::team_enrollment;
using en::TeamEnrollmentUpdate;
using Kind = TeamEnrollmentUpdate::Kind;

constexpr auto kEmail = "/v2/launcher/login/email";
constexpr auto kToken = "/v2/enrollment/token";

// Set before anything reads the profile root.
const qz_test::PrivateProfile kProfile("qz-lenr");

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LauncherEnrollment : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qz_signal::tls_trust::add_extra_root(qz_test::TestAuthority::get().root_pem); }
  void SetUp() override {
    config_ = *qz_stream::configdir::dir();
    fs::remove_all(config_);
    fake.set_clock([this] { return clock.unix_ms(); });
    fake.script(kEmail, {{.status = 201, .code_expires_in_ms = 600'000}});
    fake.script(kToken, {{.status = 428}, {.status = 200, .echo_approval = true}});
    app.first_run.complete = true;  // the results are applied only after the first-use consent
    app.client_settings_path = tmp.path() / "config";
    std::ofstream(app.client_settings_path) << "signal = wss://" << fake.origin().substr(8) << "/v1/registry\n";
    app.enrollment_environment.clock = &clock;
    app.effects.refresh_team_workspaces = [this] { ++workspace_refreshes; };
  }
  std::string authority() const { return fake.origin() + "/"; }
  fs::path viewer_file() const { return config_ / "managed-viewer.json"; }

  // Moves the manual clock on while the enrollment sleeps, until `done` holds (20 s at most).
  template <class F>
  bool until(F done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (auto next = clock.next_deadline(); next && clock.sleepers() > 0) clock.advance(*next - clock.now());
      std::this_thread::yield();
    }
    return true;
  }

  qz_test::TempDir tmp{"qz-lenr"};
  qz_base::ManualClock clock;
  qz_test::FakeTeamService fake{true};
  fs::path config_;
  qz_launcher::App app;
  int workspace_refreshes = 0;
};

TEST_F(LauncherEnrollment, WorkerReportsTheLinkThenTheSavedAccess) {
  auto [tx, rx] = qz_base::unbounded_channel<TeamEnrollmentUpdate>();
  en::TeamEnrollmentStart start{authority(), "ann@example.com", "desk", config_};
  std::vector<TeamEnrollmentUpdate> got;
  std::thread worker([&] { en::run_team_enrollment(start, {}, 7, tx, {.clock = &clock}); });
  EXPECT_TRUE(until([&] {
    for (auto r = rx.try_recv(); r.value; r = rx.try_recv()) got.push_back(*r.value);
    return got.size() == 2;
  }));
  worker.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, Kind::LinkSent);
  EXPECT_EQ(got[0].attempt, 7u);
  EXPECT_EQ(got[1].kind, Kind::Finished);
  EXPECT_EQ(got[1].outcome, en::kTeamEnrollmentSucceeded);
  EXPECT_TRUE(read_file(viewer_file()).starts_with("{\n  \"version\": 2,\n")) << read_file(viewer_file());
  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, kEmail);
  EXPECT_NE(requests[0].body.find("\"ann@example.com\""), std::string::npos);

  // A second attempt finds the file and is refused without replacing it.
  const std::string before = read_file(viewer_file());
  std::thread again([&] { en::run_team_enrollment(start, {}, 8, tx, {.clock = &clock}); });
  std::optional<TeamEnrollmentUpdate> last;
  EXPECT_TRUE(until([&] {
    for (auto r = rx.try_recv(); r.value; r = rx.try_recv()) last = *r.value;
    return last && last->kind == Kind::Finished;
  }));
  again.join();
  EXPECT_EQ(last->outcome, 5);
  EXPECT_EQ(read_file(viewer_file()), before);
}

TEST_F(LauncherEnrollment, ApplicationAttemptFromStartToConnected) {
  // Refusals change only the message.
  app.start_team_enrollment(authority() + "x", "ann@example.com", "desk");
  EXPECT_EQ(app.team_enrollment_state.message, "The hosted directory changed. Review it before connecting to a company.");
  app.start_team_enrollment(authority(), "ann@example.com", "desk ");
  EXPECT_EQ(app.team_enrollment_state.message, "Enter a device name without extra spaces or control characters.");
  app.start_team_enrollment(authority(), "  ", "desk");
  EXPECT_EQ(app.team_enrollment_state.message, "Enter a valid email address.");
  EXPECT_EQ(app.team_enrollment_state.state, en::Idle);
  EXPECT_TRUE(fake.requests().empty());

  app.start_team_enrollment(authority(), "  ann@example.com ", "desk");
  EXPECT_EQ(app.team_enrollment_state.state, en::Sending);
  const auto attempt = app.team_enrollment_state.attempt;
  // A second start while one runs changes nothing, not even the message.
  app.team_enrollment_state.message = "kept";
  app.start_team_enrollment(authority(), "ann@example.com", "desk");
  EXPECT_EQ(app.team_enrollment_state.attempt, attempt);
  EXPECT_EQ(app.team_enrollment_state.message, "kept");

  EXPECT_TRUE(until([&] {
    app.process_background();
    return app.team_enrollment_state.state == en::LinkSent || app.team_enrollment_state.state == en::Idle;
  }));
  EXPECT_TRUE(until([&] {
    app.process_background();
    return app.team_enrollment_state.state == en::Idle;
  }));
  EXPECT_EQ(app.team_enrollment_state.message, "Company access connected. Loading memberships…");
  EXPECT_EQ(workspace_refreshes, 1);
  EXPECT_FALSE(app.team_enrollment_cancel);
  EXPECT_NE(fake.requests()[0].body.find("\"ann@example.com\""), std::string::npos) << "sent trimmed";
}

TEST_F(LauncherEnrollment, CancelAfterPublicationShowsFinishingThenTheSuccess) {
  app.start_team_enrollment(authority(), "ann@example.com", "desk");
  ASSERT_TRUE(until([&] { return fs::exists(viewer_file()); }));
  app.cancel_team_enrollment();
  EXPECT_EQ(app.team_enrollment_state.state, en::Finishing);
  EXPECT_TRUE(until([&] {
    app.process_background();
    return app.team_enrollment_state.state == en::Idle;
  }));
  EXPECT_EQ(app.team_enrollment_state.message, "Company access connected. Loading memberships…");
}

TEST_F(LauncherEnrollment, CancelBeforeApprovalEndsAsCancelled) {
  // The approval poll is never answered: the cancel comes while it waits.
  fake.script(kToken, {{.status = 200, .held = true, .echo_approval = true}});
  app.start_team_enrollment(authority(), "ann@example.com", "desk");
  ASSERT_TRUE(until([&] { return fake.count(kToken) > 0; }));
  app.cancel_team_enrollment();
  EXPECT_EQ(app.team_enrollment_state.state, en::Cancelling);
  EXPECT_TRUE(until([&] {
    app.process_background();
    return app.team_enrollment_state.state == en::Idle;
  }));
  EXPECT_EQ(app.team_enrollment_state.message, en::team_enrollment_outcome_text(0));
  EXPECT_FALSE(fs::exists(viewer_file()));
  // The abandoned poll is answered now; the App, when it goes, waits for that request's thread
  // rather than leaving it running past the program's end.
  fake.release();
}

TEST_F(LauncherEnrollment, AnAbandonedAttemptsLateSuccessIsIgnored) {
  app.start_team_enrollment(authority(), "ann@example.com", "desk");
  app.abandon_team_enrollment();
  EXPECT_EQ(app.team_enrollment_state.state, en::Idle);
  // Collect what the old worker sends (its success), then hand it to the application.
  std::vector<TeamEnrollmentUpdate> late;
  ASSERT_TRUE(until([&] {
    for (auto r = app.team_enrollment.rx.try_recv(); r.value; r = app.team_enrollment.rx.try_recv()) {
      late.push_back(*r.value);
    }
    return !late.empty() && late.back().kind == Kind::Finished;
  }));
  EXPECT_EQ(late.back().outcome, 0) << "the abandoned attempt was cancelled";
  late.back().outcome = en::kTeamEnrollmentSucceeded;
  for (const auto& u : late) ASSERT_TRUE(app.team_enrollment.tx.send(u));
  app.process_background();
  EXPECT_EQ(app.team_enrollment_state.state, en::Idle);
  EXPECT_FALSE(app.team_enrollment_state.message);
  EXPECT_EQ(workspace_refreshes, 0);
}

// The Account tab's form, drawn headless on the application: the person fills it and presses
// "Send confirmation link"; the form then offers only Cancel while the link waits, and the
// attempt ends connected with the viewer registration saved.
TEST_F(LauncherEnrollment, TheAccountTabFormRunsTheAttemptToConnected) {
  // The approval poll is held until the form has been seen waiting.
  fake.script(kToken, {{.status = 200, .held = true, .echo_approval = true}});
  qz_launcher::kit::Harness h(qz_launcher::i18n::kEnglish, 1.0f, ImVec2(1160, 1400));
  app.tab = 2;  // Account
  const auto frame = [&] {
    qz_launcher::FrameRequests r;
    app.draw_frame(r);
    if (auto action = app.finish_frame(std::move(r))) app.apply(*action);
  };
  const auto centres = [&] {
    h.kit().button_centres.clear();
    h.frame(frame);
    h.frame(frame);
    return h.kit().button_centres;
  };
  auto drawn = centres();
  ASSERT_EQ(drawn.count("Send confirmation link"), 1u);
  ASSERT_EQ(drawn.count("team-enroll-email"), 1u);
  app.team_enrollment_state.email = " ann@example.com ";
  app.team_enrollment_state.device_name = "desk";
  h.click(drawn["Send confirmation link"], frame);
  EXPECT_EQ(app.team_enrollment_state.state, en::Sending);
  ASSERT_TRUE(until([&] {
    app.process_background();
    return app.team_enrollment_state.state == en::LinkSent;
  }));
  EXPECT_EQ(app.team_enrollment_state.message, "Confirmation link sent.");
  drawn = centres();
  EXPECT_EQ(drawn.count("Send confirmation link"), 0u);
  EXPECT_EQ(drawn.count("Cancel"), 1u);

  fake.release();
  ASSERT_TRUE(until([&] {
    app.process_background();
    return app.team_enrollment_state.state == en::Idle;
  }));
  EXPECT_EQ(app.team_enrollment_state.message, "Company access connected. Loading memberships…");
  EXPECT_TRUE(read_file(viewer_file()).starts_with("{\n  \"version\": 2,\n")) << read_file(viewer_file());
  EXPECT_NE(fake.requests()[0].body.find("\"ann@example.com\""), std::string::npos);
  EXPECT_EQ(workspace_refreshes, 1);
}

}  // namespace
