// The company host started and stopped from the launcher: App::start_managed_host launches the
// real qz-host --require-managed-host --capture beside the launcher on an enrolled profile, the
// host tells the fake Team controller where it is, and App::stop_managed_host ends it.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/host/program.hpp"
#include "launcher/shell/app.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/managed/enrollment.hpp"

namespace {

using qz_launcher::host_effects::ManagedHostState;

TEST(CompanyHostLaunch, TheLauncherStartsAndStopsTheCompanyHost) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("640x360x24");
  qz_test::FakeTeamController fake;
  const std::string token(64, 'd');
  fake.set_host_token(token);
  qz_test::team::Enrollment enrolled(fake.http_address(), token);
  enrolled.enroll_host();
  // The host inherits this process's environment: the enrolled profile and the private display.
  ::setenv("QUENZEL_PROFILE_DIR", enrolled.root().c_str(), 1);
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("QUENZEL_UPNP", "0", 1);
  ::setenv("QUENZEL_STUN_SERVER", "none", 1);
  qz_stream::team_host::set_launcher_executable_for_tests(std::filesystem::path(QZ_HOST_BIN).parent_path() /
                                                          "qz-launcher");
  qz_launcher::App app;
  app.first_run.complete = true;  // the background pass runs only past the first-run screen
  app.company_host_registration = qz_launcher::enrollment::CompanyHostRegistration::Accepted;
  app.effects.service_status = [] { return std::uint8_t(0); };
  app.effects.check_registration = [] {
    return std::optional<qz_stream::team_host::CheckedRegistration>(qz_stream::team_host::CheckedRegistration{});
  };
  const auto pass_while = [&](std::uint32_t phase) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (app.managed_host_state.phase == phase && std::chrono::steady_clock::now() < until) {
      app.process_background();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  app.start_managed_host();
  pass_while(ManagedHostState::Starting);
  ASSERT_EQ(app.managed_host_state.phase, ManagedHostState::Running) << app.managed_host_state.message.value_or("");
  ASSERT_TRUE(app.managed_host_child);
  // It runs as the company host: it publishes its presence to the Team controller.
  EXPECT_TRUE(fake.wait_requests("/v2/host/presence", 1));
  const auto stop_asked = std::chrono::steady_clock::now();
  app.stop_managed_host();
  pass_while(ManagedHostState::Stopping);
  EXPECT_EQ(app.managed_host_state.phase, ManagedHostState::Idle);
  EXPECT_EQ(app.managed_host_state.message, "Company Host stopped.");
  EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, std::chrono::seconds(30));
  qz_stream::team_host::set_launcher_executable_for_tests(std::nullopt);
}

}  // namespace
