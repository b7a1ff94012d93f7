/*
 * Pins two decisions of the launcher about a legacy host: whether a personal logout may stop it,
 * and whether its arguments point at a hosted directory. The logout test reuses one temporary
 * configuration directory, so each obstacle is removed before the next is placed.
 */
#include "launcher/host/host_effects.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "signal/transport.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace he = qz_launcher::host_effects;
using qz_stream::configdir::ProfileRoot;

TEST(HostEffects, PersonalLogoutMayStopOnlyWithoutACompanyRegistration) {
  qz_test::TempDir dir("qz-logout");
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  EXPECT_TRUE(he::personal_logout_may_stop_legacy_host_in(ProfileRoot(), config));
  // The directory is still empty here, so the profile root alone turns the answer to no.
  EXPECT_FALSE(he::personal_logout_may_stop_legacy_host_in(ProfileRoot(dir.path()), config)) << "isolated profile";
  EXPECT_FALSE(he::personal_logout_may_stop_legacy_host_in(ProfileRoot(), std::nullopt));
  // Anything at the registration's place says no: a file, a dangling link, a directory.
  fs::create_symlink(dir.path() / "nowhere", config / "managed-host.json");
  // The link's target does not exist, so a test that follows links would report nothing there and
  // wrongly allow the stop.
  EXPECT_FALSE(he::personal_logout_may_stop_legacy_host_in(ProfileRoot(), config)) << "dangling link";
  fs::remove(config / "managed-host.json");
  fs::create_directory(config / "managed-host.json");
  EXPECT_FALSE(he::personal_logout_may_stop_legacy_host_in(ProfileRoot(), config));
  fs::remove(config / "managed-host.json");
  std::ofstream(config / "managed-host.json") << "{}";
  EXPECT_FALSE(he::personal_logout_may_stop_legacy_host_in(ProfileRoot(), config));
  // A configuration directory that cannot be searched is not "nothing there".
  EXPECT_FALSE(he::personal_logout_may_stop_legacy_host_in(ProfileRoot(), config / "managed-host.json" / "x"));
}

TEST(HostEffects, TheHostIsHostedOnlyByTheValueAfterItsFirstSignal) {
  const std::string hosted = "wss://" + std::string(qz_signal::transport::kHostedDirectoryHost);
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, false},
      {{"--capture"}, false},
      {{"--signal"}, false},
      {{"--capture", "--signal", hosted}, true},
      {{"--signal", "wss://dir.example"}, true},
      {{"--signal", "127.0.0.1:9000", "--signal", hosted}, false},
      {{"--signal", "dir.example"}, false},
      {{"--name", "--signal"}, false},
  };
  for (const auto& [args, hosted_host] : cases) {
    EXPECT_EQ(he::host_args_are_hosted(args), hosted_host) << (args.empty() ? "" : args.back());
  }
}

}  // namespace
