// Which directory and account the launcher follows, and the notice an incomplete sign-out leaves.

#include <filesystem>

#include <gtest/gtest.h>

#include "launcher/account/account_effects.hpp"
#include "tests/support/private_profile.hpp"

namespace {

using namespace qz_launcher::account_effects;

// Sign-outs in this program's App tests remove saved access: keep them off the real home.
const qz_test::PrivateProfile kProfile("qz-launcher-unit");

TEST(AccountEffects, ConfiguredDirectoryFromViewerArguments) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* what;
    Args args;
    std::optional<ConfiguredDirectory> expected;
  } cases[] = {
      {"nothing", {"--quality", "high"}, std::nullopt},
      {"hosted", {"--signal", "wss://a.test/v1/registry"}, ConfiguredDirectory{"wss://a.test/v1/registry", std::nullopt}},
      {"later wins", {"--signal", "wss://a.test", "--signal", "wss://b.test"}, ConfiguredDirectory{"wss://b.test", std::nullopt}},
      {"last without value", {"--signal", "wss://a.test", "--signal"}, std::nullopt},
      {"self-hosted, no fingerprint", {"--signal", "10.0.0.5:7000"}, std::nullopt},
      {"self-hosted, pinned", {"--signal-fp", "ab12", "--signal", "10.0.0.5:7000"},
       ConfiguredDirectory{"10.0.0.5:7000", "ab12"}},
      {"fingerprint cleared", {"--signal", "10.0.0.5:7000", "--signal-fp", "ab12", "--signal-fp"}, std::nullopt},
      // The value of an option is skipped, not read as an option of its own.
      {"value looks like option", {"--signal-fp", "--signal", "10.0.0.5:7000"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_config_from(c.args), c.expected) << c.what;
}

TEST(AccountEffects, SignOutNoticeNamesEachRemovalThatFailed) {
  const std::string head =
      "Sign-out incomplete. Saved access could not be removed; retry sign-out before starting a new session: ";
  struct Case {
    RemovalOutcome outcome;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{"registry locked", std::nullopt}, head + "Company: registry locked"},
      {{std::nullopt, "disk full"}, head + "Personal: disk full"},
      {{"registry locked", "disk full"}, head + "Company: registry locked; Personal: disk full"},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_out_removal_notice(c.outcome), c.expected);
}

TEST(AccountEffects, CredentialHashTellsCredentialsApart) {
  EXPECT_EQ(credential_hash("viewer-a"), credential_hash("viewer-a"));
  EXPECT_NE(credential_hash("viewer-a"), credential_hash("viewer-b"));
  EXPECT_EQ(AccountCredentials("wss://d.test", "viewer-a").key(), (AccountKey{"wss://d.test", credential_hash("viewer-a")}));
}

}  // namespace
