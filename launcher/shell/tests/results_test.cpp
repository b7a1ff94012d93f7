// Background results put on the App's channels and taken by its background pass: results of
// work the App has moved past (older generation or attempt, another account or workspace) are
// dropped without a word; current ones become the sentences the window shows.
#include <gtest/gtest.h>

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
