// qz-host's role arguments as the launcher starts it: each case a process on an enrolled (or
// not enrolled) test profile, ending before any endpoint opens.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>

#include "host/managed/team_host.hpp"
#include "host/session/options.hpp"
#include "stream/hostlock.hpp"
#include "tests/host/host_process.hpp"
#include "tests/managed/enrollment.hpp"
#include "tests/harness/stand_in_host.hpp"

namespace {

using qz_test::team::Enrollment;

TEST(HostRoles, CapabilityProbePrintsExactlyTheToken) {
  qz_test::HostProcess host({"--managed-host-capabilities"});
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.all(), "O quenzel-managed-host-capabilities-v1\n");
}

// Installers recognise a host program with the session-service role by the text it carries.
TEST(HostRoles, TheProgramFileCarriesTheSessionServiceMarker) {
  std::ifstream program(QZ_HOST_BIN, std::ios::binary | std::ios::ate);
  ASSERT_TRUE(program);
  std::string bytes(static_cast<std::size_t>(program.tellg()), '\0');
  program.seekg(0);
  ASSERT_TRUE(program.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
  const std::string marker(qz_host::LINUX_SESSION_SERVICE_MARKER);
  EXPECT_EQ(marker.size(), qz_host::kSessionServiceMarkerLength);
  EXPECT_NE(bytes.find(marker + '\0'), std::string::npos);
}

TEST(HostRoles, RefusedStartsNameTheirCause) {
  // A live host of this user, as the capture lock's readers judge one.
  const qz_test::StandInHost owner;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(Enrollment&)> prepare;
    std::string message;
  } cases[] = {
      {"probe with more", {"--managed-host-capabilities", "--capture"}, [](Enrollment&) {},
       "--managed-host-capabilities must be the only argument"},
      {"conflict", {"--require-managed-host", "--require-personal-host"}, [](Enrollment&) {},
       "Personal and managed Host modes conflict"},
      {"personal twice", {"--require-personal-host", "--require-personal-host"}, [](Enrollment&) {},
       "--require-personal-host may be specified only once"},
      {"managed twice", {"--require-managed-host", "--require-managed-host"}, [](Enrollment&) {},
       "--require-managed-host may be specified only once"},
      {"personal when enrolled", {"--require-personal-host"}, [](Enrollment& e) { e.enroll_host(); },
       "Personal Host refuses a managed policy"},
      {"not enrolled", {"--require-managed-host"}, [](Enrollment&) {},
       "this launch requires an enrolled managed host"},
      {"session service with more", {"--linux-session-service", "--capture"}, [](Enrollment&) {},
       "--linux-session-service must be the only argument"},
      {"session service not enrolled", {"--linux-session-service"}, [](Enrollment&) {},
       "this launch requires an enrolled managed host"},
      {"identity 0644", {"--require-managed-host"},
       [](Enrollment& e) {
         e.enroll_host();
         ::chmod((e.runtime() / "host-identity.pem").c_str(), 0644);
       },
       "host-identity.pem must be mode 0600 or stricter"},
      {"other fingerprint", {"--require-managed-host"}, [](Enrollment& e) { e.enroll_host(false); },
       "managed host fingerprint does not match the loaded host identity"},
      {"policy 0640", {"--require-managed-host"},
       [](Enrollment& e) {
         e.enroll_host();
         ::chmod((e.config() / "managed-host.json").c_str(), 0640);
       },
       "must be owned by this user and mode 0600 or stricter"},
      {"capture lock held", {"--require-managed-host"},
       [&owner](Enrollment& e) {
         e.enroll_host();
         // Beside the host's data home, where every profile of the user looks for it.
         std::filesystem::create_directories(e.root() / "data" / "quenzel");
         Enrollment::write_private(e.root() / "data" / "quenzel" / "capture.lock", std::to_string(owner.pid()));
       },
       fmt::format("host process {} is already running", owner.pid())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Enrollment enrolled("http://127.0.0.1:9");
    c.prepare(enrolled);
    qz_test::HostProcess host(c.args, {{"QUENZEL_PROFILE_DIR", enrolled.root().string()},
                                       {"XDG_DATA_HOME", (enrolled.root() / "data").string()}});
    EXPECT_EQ(host.wait(), 1);
    const std::string out = host.all();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  }
}

// The run lock as a running managed host or an enrollment holds it, in the profile's host session
// directory or beside the capture lock that every profile of the user shares (held there by a
// start or an enrollment in another profile): either refuses a managed start in this profile.
TEST(HostRoles, ASecondManagedStartIsRefusedWhileTheRunLockIsHeld) {
  struct Case {
    const char* what;
    bool shared;  // held beside the capture lock, else in the profile's session directory
  };
  for (const Case c : {Case{"in the profile", false}, Case{"beside the capture lock", true}}) {
    SCOPED_TRACE(c.what);
    Enrollment enrolled("http://127.0.0.1:9");
    enrolled.enroll_host();
    // The host's ordinary session directory, which holds the capture lock, under this test's folder.
    const auto data = enrolled.root() / "data";
    const auto shared = qz_stream::hostlock::ordinary_dir_for(data, std::nullopt);
    ASSERT_TRUE(shared);
    const auto held = qz_stream::team_host::ManagedHostRunGuard::acquire(c.shared ? *shared : enrolled.runtime());
    qz_test::HostProcess host({"--require-managed-host"},
                              {{"QUENZEL_PROFILE_DIR", enrolled.root().string()}, {"XDG_DATA_HOME", data.string()}});
    const auto refused = host.line_within("E Error: ", std::chrono::seconds(30));
    ASSERT_TRUE(refused) << host.all();
    EXPECT_NE(refused->find("another managed host startup or enrollment is already in progress"), std::string::npos)
        << host.all();
    EXPECT_EQ(host.wait(), 1) << host.all();
  }
}

TEST(HostRoles, SavedSettingsComeFirstThenTheCommandLine) {
  Enrollment enrolled("http://127.0.0.1:9");
  enrolled.enroll_host();
  qz_stream::team_host::RuntimePaths paths;
  paths.session_dir = enrolled.runtime();
  paths.load_policy = [&] { return qz_stream::managed_session::load_host_policy_at(enrolled.config() / "managed-host.json"); };
  paths.saved_args = [] { return std::vector<std::string>{"--fps", "30"}; };
  auto dispatched = qz_stream::team_host::dispatch_host_args({"--require-managed-host", "--fps", "60"}, paths);
  auto& run = std::get<qz_stream::team_host::Run>(dispatched);
  EXPECT_EQ(run.args, (std::vector<std::string>{"--fps", "30", "--fps", "60"}));
  ASSERT_TRUE(run.runtime);
  EXPECT_EQ(run.runtime->identity.fingerprint_hex(), enrolled.identity().fingerprint_hex());
  // The runtime holds the run lock: a personal start must wait for it to go.
  EXPECT_THROW((void)qz_stream::team_host::ManagedHostRunGuard::acquire(enrolled.runtime()), qz_base::Error);
  run.runtime.reset();
  EXPECT_NO_THROW((void)qz_stream::team_host::ManagedHostRunGuard::acquire(enrolled.runtime()));
}

}  // namespace
