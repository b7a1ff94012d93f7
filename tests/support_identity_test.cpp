// The launcher's lookup of this computer's existing support ID against the fake support broker:
// no installation is no ID (not an error), the answer's size bound, an ID not in its normal
// form, the broker's refusals with their codes, and a dead broker.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "launcher/support/identity.hpp"
#include "launcher/support/page_state.hpp"
#include "signal/login.hpp"
#include "stream/hostlock.hpp"
#include "stream/support/broker.hpp"
#include "stream/support/events.hpp"
#include "tests/fakes/support_broker.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace fs = std::filesystem;
using qz_test::AccountApiReply;

struct Outcome {
  std::string id;
  std::string message;
  bool missing = false;
  std::optional<rt::StartupFailureCode> code;
};

Outcome look_up(const fs::path& session_dir, const std::string& authority) {
  Outcome out;
  try {
    out.id = rt::existing_host_public_id_in(session_dir, authority);
  } catch (const qz_base::Error& e) {
    out.message = e.chain();
    out.missing = qz_base::has<rt::ExistingHostIdentityMissing>(e);
    if (const auto* f = qz_base::find<rt::SupportStartupFailure>(e)) out.code = f->code();
  }
  return out;
}

struct IdentityLookup : ::testing::Test {
  qz_test::FakeSupportBroker broker;
  qz_test::TempFolder session{"qz-identity"};
  fs::path identity = session.path / rt::kIdentityDir;

  void SetUp() override { fs::permissions(session.path, fs::perms::owner_all); }
  // The installation key a support host of this computer would have left.
  void install() {
    fs::create_directory(identity);
    fs::permissions(identity, fs::perms::owner_all);
    (void)rt::installation_key_in(identity, rt::authority_text(rt::authority(broker.authority())));
  }
};

TEST_F(IdentityLookup, NoInstallationIsNoIdAndAsksNobody) {
  Outcome none = look_up(session.path, broker.authority());
  EXPECT_TRUE(none.missing) << none.message;
  EXPECT_EQ(none.message, "existing host identity missing");
  EXPECT_FALSE(fs::exists(identity)) << "the lookup never creates the installation";

  // The directory without a key file for this broker is no ID either, not an I/O error.
  fs::create_directory(identity);
  fs::permissions(identity, fs::perms::owner_all);
  none = look_up(session.path, broker.authority());
  EXPECT_TRUE(none.missing) << none.message;
  EXPECT_TRUE(broker.calls().empty());

  // A directory others may read is refused, never used.
  fs::permissions(identity, fs::perms::group_read, fs::perm_options::add);
  const Outcome open = look_up(session.path, broker.authority());
  EXPECT_FALSE(open.missing);
  EXPECT_EQ(open.message, "runtime directory is not private and owned");
}

TEST_F(IdentityLookup, AnswersAndRefusals) {
  install();
  const std::string head = R"({"install_id":"i-1","generation":4,"public_id":")";
  // A body of exactly 256 KiB: the ID's object padded with blanks.
  std::string exact = head + "123456789012\"}";
  exact += std::string(rt::kMaxBrokerAnswer - exact.size(), ' ');
  struct Case {
    const char* what;
    AccountApiReply reply;
    std::string id;
    std::string message;
    std::optional<rt::StartupFailureCode> code;
  };
  const std::vector<Case> cases = {
      {"an ID", {200, head + "123456789012\"}"}, "123456789012", "", std::nullopt},
      {"exactly 256 KiB", {200, exact}, "123456789012", "", std::nullopt},
      {"256 KiB and one byte", {200, exact + " "}, "", "support response too large", std::nullopt},
      {"groups of four", {200, head + "1234 5678 9012\"}"}, "", "invalid support directory ID", std::nullopt},
      {"11 digits", {200, head + "12345678901\"}"}, "", "ID는 숫자 12자리입니다.", std::nullopt},
      {"429", {429, "{}"}, "", "DirectoryDenied { status: 429 }", rt::StartupFailureCode{rt::StartupCode::directory_denied, 429}},
      {"503", {503, "{}"}, "", "DirectoryDenied { status: 503 }", rt::StartupFailureCode{rt::StartupCode::directory_denied, 503}},
      {"no install_id", {200, R"({"public_id":"123456789012","generation":4})"}, "", "",
       rt::StartupFailureCode{rt::StartupCode::directory_response}},
      {"a negative generation", {200, R"({"public_id":"123456789012","install_id":"i","generation":-1})"}, "", "",
       rt::StartupFailureCode{rt::StartupCode::directory_response}},
      {"public_id twice", {200, head + R"(123456789012","public_id":"123456789012"})"}, "", "",
       rt::StartupFailureCode{rt::StartupCode::directory_response}},
  };
  for (const Case& c : cases) {
    broker.script("enroll", {c.reply});
    const Outcome out = look_up(session.path, broker.authority());
    EXPECT_EQ(out.id, c.id) << c.what << ": " << out.message;
    EXPECT_FALSE(out.missing) << c.what;
    if (!c.message.empty()) {
      EXPECT_TRUE(out.message.starts_with(c.message)) << c.what << ": " << out.message;
    }
    EXPECT_EQ(out.code, c.code) << c.what << ": " << out.message;
  }
  // Each asked "enroll" once with an empty payload, signed by the stored installation key.
  const auto calls = broker.calls();
  ASSERT_EQ(calls.size(), cases.size());
  for (const auto& call : calls) {
    EXPECT_EQ(call.operation, "enroll");
    EXPECT_EQ(call.payload, "{}");
    EXPECT_EQ(call.fault, "");
    EXPECT_EQ(call.public_key, calls[0].public_key);
  }
}

TEST_F(IdentityLookup, ADeadBrokerIsDirectoryTransport) {
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  const std::string dead = fmt::format("http://127.0.0.1:{}", port);
  fs::create_directory(identity);
  fs::permissions(identity, fs::perms::owner_all);
  (void)rt::installation_key_in(identity, rt::authority_text(rt::authority(dead)));
  const Outcome out = look_up(session.path, dead);
  EXPECT_EQ(out.code, (rt::StartupFailureCode{rt::StartupCode::directory_transport})) << out.message;
  // A broker that may not be a support authority is refused before anything is read.
  EXPECT_EQ(look_up(session.path, "http://192.0.2.1").message, "invalid support authority");
}

// The launcher's own services: the hosted broker (pointed at the fake) and the host session
// directory of an isolated profile, on a runtime of the lookup's own.
TEST(LauncherIdentityLookup, RunsAgainstTheHostedBrokerInTheProfilesSessionDirectory) {
  qz_test::TempFolder profile("qz-identity-profile");
  // Read once per process: this is the binary's only test that resolves the profile.
  ::setenv("QUENZEL_PROFILE_DIR", profile.path.c_str(), 1);
  const auto session = qz_stream::hostlock::session_dir();
  ASSERT_EQ(session, profile.path / "runtime");
  qz_test::FakeSupportBroker broker;
  qz_signal::login::HostedOrigins origins;
  origins.web = broker.authority();
  qz_signal::login::set_hosted_origins(origins);
  EXPECT_EQ(rt::hosted_support_authority(), broker.authority() + "/");

  auto services = qz_launcher::support_view::launcher_services();
  EXPECT_TRUE(std::holds_alternative<qz_launcher::support_view::NoExistingId>(
      qz_launcher::support_view::bounded_identity_lookup(*services)));
  EXPECT_TRUE(broker.calls().empty());

  fs::create_directories(*session / rt::kIdentityDir);
  fs::permissions(*session, fs::perms::owner_all);
  fs::permissions(*session / rt::kIdentityDir, fs::perms::owner_all);
  (void)rt::installation_key_in(*session / rt::kIdentityDir, rt::authority_text(rt::authority(broker.authority())));
  broker.script("enroll", {{200, R"({"public_id":"123456789012","install_id":"i","generation":1})"}, {429, "{}"}});
  EXPECT_EQ(std::get<std::string>(qz_launcher::support_view::bounded_identity_lookup(*services)), "123456789012");
  EXPECT_EQ(std::get<std::string_view>(qz_launcher::support_view::bounded_identity_lookup(*services)),
            "New ID issuance or support requests are temporarily limited. Try again later. Existing IDs are retained.");
  ::unsetenv("QUENZEL_PROFILE_DIR");
}

}  // namespace
