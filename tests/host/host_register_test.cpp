// qz-host and the directory: with a directory address it registers (over WebSocket, and over QUIC
// with the directory's fingerprint) and reports telemetry against the fake directory; without a
// fingerprint for a self-hosted directory it does not register. The host role's device-code
// sign-in and sign-out run against the fake account API on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "signal/message.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

using qz_test::DirectoryCarrier;
using qz_test::FakeDirectory;
using qz_test::HostProcess;

// Each byte becomes two lower-case digits with a leading zero kept, so the bytes 0x0a 0xff give
// "0aff". The announcement's fingerprint is compared with this text.
std::string hex(const qz_net::Fingerprint& fp) {
  std::string s;
  for (auto b : fp) s += fmt::format("{:02x}", b);
  return s;
}

TEST(HostRegistration, RegistersAndReportsTelemetry) {
  // Each carrier gets its own fake directory and its own host, so nothing carries over from one
  // pass to the next. A failed ASSERT returns from the whole test, and the carriers after it do
  // not run.
  for (const auto carrier : {DirectoryCarrier::Ws, DirectoryCarrier::Quic}) {
    SCOPED_TRACE(carrier == DirectoryCarrier::Ws ? "ws" : "quic");
    FakeDirectory fake(carrier);
    // Port 0 lets the system pick a free port, so the number the announcement must carry is known
    // only from the banner the host prints.
    std::vector<std::string> args = {"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw",
                                     "--name", "desk", "--signal", fake.address()};
    if (carrier == DirectoryCarrier::Quic) {
      args.push_back("--signal-fp");
      args.push_back(fake.fingerprint());
    }
    HostProcess host(args);
    auto listening = host.line("O qz-host listening on ");
    auto fp = host.line("O fingerprint: ");
    ASSERT_TRUE(listening && fp) << host.all();
    // line() returns the text after the prefix it matched, so the opening words are put back
    // before the banner is parsed.
    const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);
    // The prefix stops at the colon because the port that follows differs from run to run.
    const auto seen = host.line("O registered with signaling server as 'desk' (seen at 127.0.0.1:");
    ASSERT_TRUE(seen) << host.all();
    // The fake answers registered and asks for a reading every 30 s: the first reading follows
    // at once, and another for the new period.
    ASSERT_TRUE(fake.wait_requests(0, 2)) << host.all();
    const auto requests = fake.connections().at(0).requests;
    // The parsed request stays in a named variable because get_if returns a pointer into it.
    const auto first = qz_signal::read_request(requests.at(0));
    const auto* announce = std::get_if<qz_signal::HostAnnounce>(&first);
    ASSERT_NE(announce, nullptr) << requests[0];
    EXPECT_EQ(announce->name, "desk");
    EXPECT_EQ(announce->fingerprint, hex(banner.fingerprint));
    EXPECT_EQ(announce->media_port, banner.port);
    EXPECT_EQ(announce->width, 640u);
    EXPECT_EQ(announce->height, 360u);
    EXPECT_EQ(announce->logical_width, 640u);
    EXPECT_EQ(announce->source, "synthetic");
    EXPECT_EQ(announce->operating_system, std::optional<std::string>("linux"));
    EXPECT_TRUE(announce->relay_addrs.empty());
    const auto second = qz_signal::read_request(requests.at(1));
    const auto* reading = std::get_if<qz_signal::HostTelemetry>(&second);
    ASSERT_NE(reading, nullptr) << requests[1];
    EXPECT_EQ(reading->sessions, 0u);
    EXPECT_TRUE(host.line("O directory asked for a reading every 30s"));
    host.signal(SIGTERM);
    // Zero means the host handled SIGTERM and exited by itself; killed by the signal, it would
    // give 128 + 15 = 143.
    EXPECT_EQ(host.wait(), 0) << host.all();
    // Searched only after wait(), which lets the readers drain the pipes first, so a retry line
    // printed late is seen too.
    EXPECT_EQ(host.all().find("retrying in 5s"), std::string::npos) << host.all();
  }
}

TEST(HostRegistration, SelfHostedDirectoryWithoutFingerprintIsNotUsed) {
  FakeDirectory fake(DirectoryCarrier::Quic);
  HostProcess host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw", "--signal", fake.address()});
  EXPECT_TRUE(host.line("E a self-hosted --signal needs --signal-fp too (a wss:// directory does not); not registering"))
      << host.all();
  // The refusal leaves the host itself running: it still opens its port and serves without a
  // directory.
  ASSERT_TRUE(host.line("O qz-host listening on "));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  // Checked once the host has exited, when it can no longer open a connection.
  EXPECT_TRUE(fake.connections().empty());
}

TEST(HostRegistration, SignsInAndOutWithTheDeviceCode) {
  qz_test::FakeAccountApi api(false);
  api.script("POST", "/v1/device/code",
             {{200, R"({"device_code":"dc-1","user_code":"ABCD-1234","verification_uri":"https://example.test/device","expires_in":600,"interval":1})"}});
  // The first poll already gets the token, so a whole sign-in makes exactly two requests.
  api.script("POST", "/v1/device/token",
             {{200, R"({"token":"h-new","device":{"id":"d1","org_id":"o1","name":"desk","kind":"host"}})"}});
  // Both runs below share this profile, which outlives them. Each HostProcess has a private home
  // of its own, so without the explicit QUENZEL_PROFILE_DIR the sign-out would not find what the
  // sign-in stored.
  qz_test::TempDir profile("qz-host-login");
  const auto token = profile.path() / "config" / "host-token";
  {
    HostProcess host({"--login", "--name", "desk", "--signal", api.directory_url()},
                     {{"QUENZEL_PROFILE_DIR", profile.path().string()}});
    EXPECT_EQ(host.wait(), 0) << host.all();
    // Lines stay queued after the program ends, so they can be taken after wait(). The first space
    // belongs to the "O " tag, the other six are the program's indentation.
    EXPECT_TRUE(host.line("O       ABCD-1234")) << host.all();
    // The Korean text says that desk (host) is connected and that the credential was saved at the
    // given path.
    EXPECT_TRUE(host.line(fmt::format("O 연결됨: desk (host) — 자격증명을 {} 에 저장했습니다", token.string())))
        << host.all();
  }
  std::ifstream in(token);
  // The whole file is compared: the token and one newline, nothing else.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "h-new\n");
  const auto seen = api.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"name":"desk","kind":"host"})");
  {
    HostProcess host({"--logout"}, {{"QUENZEL_PROFILE_DIR", profile.path().string()}});
    EXPECT_EQ(host.wait(), 0) << host.all();
    EXPECT_TRUE(host.line("O 이 기기의 로그인을 지웠습니다.")) << host.all();
  }
  // Sign-out must remove the file itself, not just empty it.
  EXPECT_FALSE(std::filesystem::exists(token));
}

}  // namespace
