// Background results put on the App's channels and taken by its background pass: results of
// work the App has moved past (older generation or attempt, another account or workspace) are
// dropped without a word; current ones become the sentences the window shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "launcher/shell/app.hpp"
#include "launcher/shell/i18n.hpp"

namespace {

using namespace qz_launcher;
using account_effects::AccountKey;
using account_effects::ProfileUpdate;
using account_effects::TeamUpdate;
using host_effects::PersonalHostUpdate;

struct Consented : App {
  Consented() {
    first_run.complete = true;
    account_key = AccountKey{"https://directory.test", 7};
    profile_generation = 3;
    team_generation = 5;
    personal_host_attempt = 2;
    selected_workspace = "ws-1";
    // The saved company registration of whoever runs the tests stays where it is.
    forget_team_registration = [] {};
  }
};

TEST(Results, ProfileResultsOfOtherWorkAreDropped) {
  i18n::set_language(i18n::kEnglish);
  struct Case {
    const char* what;
    AccountKey account;
    std::uint64_t generation;
    bool applied;
  } cases[] = {
      {"current", {"https://directory.test", 7}, 3, true},
      {"older generation", {"https://directory.test", 7}, 2, false},
      {"newer generation", {"https://directory.test", 7}, 4, false},
      {"other identity", {"https://directory.test", 8}, 3, false},
      {"other directory", {"https://other.test", 7}, 3, false},
  };
  for (const auto& c : cases) {
    Consented app;
    ASSERT_TRUE(app.profile.tx.send(ProfileUpdate{"directory unreachable", true, c.account, c.generation}));
    app.process_background();
    EXPECT_EQ(app.notice, c.applied ? "Account refresh failed: directory unreachable" : "") << c.what;
  }
}

TEST(Results, ASignOutMakesEarlierResultsStale) {
  Consented app;
  const std::uint64_t profile_gen = app.profile_generation, attempt = app.personal_host_attempt;
  Action out;
  out.kind = Action::Kind::SignOut;
  app.apply(out);
  const std::string after_sign_out = app.notice;
  ASSERT_TRUE(app.profile.tx.send(ProfileUpdate{"late", false, {"https://directory.test", 7}, profile_gen}));
  ASSERT_TRUE(app.personal_host.tx.send(
      PersonalHostUpdate{PersonalHostUpdate::Started{{"https://directory.test", 7}, std::string("late host"), attempt}}));
  app.process_background();
  EXPECT_EQ(app.notice, after_sign_out);
  EXPECT_EQ(app.personal_host_status, "");
}

TEST(Results, TeamResultsMatchGenerationAndWorkspace) {
  using W = TeamUpdate::Workspaces;
  using H = TeamUpdate::Hosts;
  const account_effects::TeamRefreshFailure busy{0, "directory busy"};
  struct Case {
    const char* what;
    TeamUpdate update;
    bool applied;
  } cases[] = {
      {"workspaces, current", {W{"ws-1", busy, 5}}, true},
      {"workspaces, older generation", {W{"ws-1", busy, 4}}, false},
      {"workspaces, started in another scope", {W{std::nullopt, busy, 5}}, false},
      {"hosts, current", {H{"ws-1", "ws-1", busy, 5}}, true},
      {"hosts of another workspace", {H{"ws-2", "ws-1", busy, 5}}, false},
      {"hosts, older generation", {H{"ws-1", "ws-1", busy, 1}}, false},
  };
  for (const auto& c : cases) {
    Consented app;
    ASSERT_TRUE(app.team.tx.send(c.update));
    app.process_background();
    EXPECT_EQ(app.company_message.has_value(), c.applied) << c.what;
  }
}

// The start wrote the host settings it runs with; the Settings page then shows those, not the
// copy it loaded before.
TEST(Results, APersonalHostStartReloadsTheHostSettings) {
  const auto host_conf = std::filesystem::temp_directory_path() / ("qz-results-host-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(host_conf) << "signal = https://old.test\n";
  Consented app;
  settings_view::Environment env;
  env.client_path = [] { return std::filesystem::path("/nonexistent/qz-client.conf"); };
  env.host_path = [host_conf] { return host_conf; };
  app.settings = settings_view::SettingsState::load(env);
  ASSERT_EQ(app.settings.host.get("signal"), "https://old.test");
  std::ofstream(host_conf) << "signal = https://directory.test\n";
  ASSERT_TRUE(app.personal_host.tx.send(
      PersonalHostUpdate{PersonalHostUpdate::Started{{"https://directory.test", 7}, std::string("refused"), 2}}));
  app.process_background();
  EXPECT_EQ(app.settings.host.get("signal"), "https://directory.test");
  std::filesystem::remove(host_conf);
}

TEST(Results, NothingIsAppliedBeforeConsent) {
  Consented app;
  app.first_run.complete = false;
  ASSERT_TRUE(app.personal_host.tx.send(
      PersonalHostUpdate{PersonalHostUpdate::Started{{"https://directory.test", 7}, std::string("no host"), 2}}));
  app.process_background();
  EXPECT_TRUE(app.personal_host_status.empty());
  // Kept until the consent is given, then applied.
  app.first_run.complete = true;
  app.process_background();
  EXPECT_EQ(app.personal_host_status, "Could not start Personal Host: no host");
}

}  // namespace

namespace {

using qz_launcher::enrollment::TeamEnrollmentUpdate;

TEST(Results, CompanyEnrollmentOutcomes) {
  using Kind = TeamEnrollmentUpdate::Kind;
  struct Case {
    const char* what;
    std::uint8_t state;
    TeamEnrollmentUpdate update;
    std::uint8_t state_after;
    std::optional<std::string> message;
    bool already_enrolled;
    int refreshes;
  } cases[] = {
      {"link sent", 1, {Kind::LinkSent, 0, 9}, 2, "Confirmation link sent.", false, 0},
      {"link sent to an idle enrollment", 0, {Kind::LinkSent, 0, 9}, 0, std::nullopt, false, 0},
      {"older attempt", 1, {Kind::Finished, 10, 8}, 1, std::nullopt, false, 0},
      {"connected", 2, {Kind::Finished, 10, 9}, 0, "Company access connected. Loading memberships…", false, 1},
      {"stopped on purpose", 1, {Kind::Finished, 11, 9}, 0, std::nullopt, false, 0},
      {"already has access", 1, {Kind::Finished, 5, 9}, 0,
       "This device already has company access. Reload company access to view your workspaces.", true, 0},
      {"link expired", 2, {Kind::Finished, 2, 9}, 0, "The email confirmation expired. Log in again for a new link.",
       false, 0},
      {"server cannot", 1, {Kind::Finished, 4, 9}, 0, "Company enrollment is unavailable on this server.", false, 0},
      {"finished while idle", 0, {Kind::Finished, 3, 9}, 0, std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    Consented app;
    int refreshes = 0;
    qz_stream::team_enrollment::EnrollmentCancellation handle;
    app.effects.refresh_team_workspaces = [&] { ++refreshes; };
    app.team_enrollment_state.state = c.state;
    app.team_enrollment_state.attempt = 9;
    app.team_enrollment_cancel = handle;
    app.team_refresh_blocked = true;
    ASSERT_TRUE(app.team_enrollment.tx.send(c.update));
    app.process_background();
    EXPECT_EQ(app.team_enrollment_state.state, c.state_after) << c.what;
    EXPECT_EQ(app.team_enrollment_state.message, c.message) << c.what;
    EXPECT_EQ(app.team_enrollment_state.already_enrolled, c.already_enrolled) << c.what;
    EXPECT_EQ(refreshes, c.refreshes) << c.what;
    EXPECT_EQ(app.team_refresh_blocked, c.refreshes == 0) << c.what;
    EXPECT_FALSE(handle.check()) << c.what << ": the worker is let go of, never told to stop";
    const bool ended = c.update.kind == Kind::Finished && c.update.outcome != 11 && c.state != 0 && c.update.attempt == 9;
    EXPECT_EQ(app.team_enrollment_cancel.has_value(), !ended) << c.what;
  }
}

}  // namespace

namespace {

TEST(Results, ExitedViewers) {
  using qz_launcher::viewer_launch::ReapedViewers;
  struct Case {
    const char* what;
    ReapedViewers reaped;
    bool refreshing;
    bool stale;
    int refreshes;
    bool notice;
  } cases[] = {
      {"a computer of the company shown", {{{"ws-1", "h-1"}}, false}, false, true, 1, false},
      {"another company's computer", {{{"ws-2", "h-1"}}, false}, false, false, 0, false},
      {"while a refresh runs", {{{"ws-2", "h-9"}, {"ws-1", "h-1"}}, false}, true, true, 0, false},
      {"a failed personal viewer", {{}, true}, false, false, 0, true},
      {"nothing", {}, false, false, 0, false},
  };
  for (const auto& c : cases) {
    Consented app;
    std::vector<std::string> refreshed;
    app.effects.refresh_team_hosts = [&](const std::string& ws) { refreshed.push_back(ws); };
    app.effects.reap_viewer_children = [&, given = false]() mutable {
      return std::exchange(given, true) ? ReapedViewers{} : c.reaped;
    };
    app.team_refreshing = c.refreshing;
    app.process_background();
    EXPECT_EQ(app.team_rows_stale, c.stale) << c.what;
    EXPECT_EQ(refreshed.size(), std::size_t(c.refreshes)) << c.what;
    if (c.refreshes) {
      EXPECT_EQ(refreshed.front(), "ws-1") << c.what;
    }
    EXPECT_EQ(app.notice.empty(), !c.notice) << c.what;
  }
}

}  // namespace
