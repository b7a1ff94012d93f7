// qz-client finding its host by name: a real qz-host on loopback, registered by hand with the fake
// directory (the host program does not register by itself yet), and the viewer program run with
// --host and --signal until it has decoded pictures. The failure rows of the name path run the
// viewer against the same directory. Nothing leaves loopback: no STUN server, no port mapping.
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/parse.hpp"
#include "base/runtime.hpp"
#include "signal/transport.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using qz_test::DirectoryCarrier;
using qz_test::FakeDirectory;

// A private profile for one viewer run, removed afterwards.
struct Profile {
  Profile() {
    char tmpl[] = "/tmp/qz-viewconn-client-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    fs::create_directories(root / "config");
    ::chmod((root / "config").c_str(), 0700);
  }
  ~Profile() { fs::remove_all(root); }
  void write(const std::string& name, const std::string& content) const {
    const fs::path path = root / "config" / name;
    std::ofstream(path) << content;
    ::chmod(path.c_str(), 0600);
  }
  fs::path root;
};

struct ClientRun {
  int status = -1;
  std::string output;
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

ClientRun run_client(const Profile& profile, const std::string& args) {
  const std::string command = "QUENZEL_UPNP=0 QUENZEL_STUN_SERVER=none QUENZEL_PROFILE_DIR=" + profile.root.string() +
                              " " + std::string(QZ_CLIENT_BIN) + " " + args + " 2>&1";
  ClientRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) run.output.append(buf.data(), n);
  run.status = ::pclose(pipe);
  return run;
}

class ClientByName : public ::testing::Test {
 protected:
  ~ClientByName() override {
    registrations.clear();
    runtime.shutdown(std::chrono::seconds(2));
  }

  // Announces a host to the fake for as long as the test runs, as the host's registration would.
  void announce(const std::string& name, const std::string& fingerprint, std::uint16_t media_port,
                std::vector<std::string> candidates, std::vector<std::string> relays = {}) {
    std::optional<std::string> fp;
    if (fake.carrier() == DirectoryCarrier::Quic) fp = fake.fingerprint();
    auto conn = runtime.block_on(qz_signal::transport::connect(fake.address(), fp, std::nullopt));
    qz_signal::HostAnnounce a;
    a.name = name;
    a.fingerprint = fingerprint;
    a.media_port = media_port;
    a.width = 640;
    a.height = 360;
    a.local_addrs = std::move(candidates);
    a.relay_addrs = std::move(relays);
    auto shared = std::make_shared<std::pair<qz_signal::transport::Tx, qz_signal::transport::Rx>>(std::move(conn));
    runtime.block_on([](auto c, qz_signal::Request r) -> asio::awaitable<void> {
      co_await c->first.send(std::move(r));
      auto reply = co_await c->second.recv();
      if (!reply || !std::holds_alternative<qz_signal::Registered>(*reply)) qz_base::fail("not registered");
    }(shared, qz_signal::Request{a}));
    registrations.push_back(shared);
  }

  // The lookups the viewer sent, as the fake received them (the hand registration is not one).
  std::vector<std::string> lookups() const {
    std::vector<std::string> out;
    for (const auto& c : fake.connections()) {
      for (const auto& r : c.requests) {
        if (r.find(R"("type":"lookup")") != std::string::npos) out.push_back(r);
      }
    }
    return out;
  }

  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 1});
  // A ws:// directory counts as the hosted one, so the viewer presents its saved credential.
  FakeDirectory fake{DirectoryCarrier::Ws};
  std::vector<std::shared_ptr<std::pair<qz_signal::transport::Tx, qz_signal::transport::Rx>>> registrations;
  Profile profile;
};

TEST_F(ClientByName, FindsTheHostThroughTheDirectoryAndDecodesPictures) {
  qz_test::HostProcess host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw"});
  auto listening = host.line("O qz-host listening on ");
  auto fp = host.line("O fingerprint: ");
  ASSERT_TRUE(listening && fp) << host.all();
  const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);
  const std::string at = "127.0.0.1:" + std::to_string(banner.port);
  announce("desk", *fp, banner.port, {at});
  profile.write("viewer-token", "v-secret\n");

  const ClientRun run = run_client(profile, "--host desk --signal " + fake.address() + " --seconds 3 --no-audio");
  EXPECT_EQ(run.exit_code(), 0) << run.output;
  EXPECT_TRUE(run.has("resolved 'desk' (640x360) \u2014 candidates: " + at)) << run.output;
  EXPECT_TRUE(run.has("-> " + at + " connected in ")) << run.output;
  EXPECT_TRUE(run.has("remote display: 640x360 pixels")) << run.output;
  const auto delivered_at = run.output.find("assembler: delivered ");
  ASSERT_NE(delivered_at, std::string::npos) << run.output;
  const auto count = run.output.substr(delivered_at + 21, run.output.find(' ', delivered_at + 21) - delivered_at - 21);
  EXPECT_GT(qz_base::parse_int<std::uint64_t>(count), 0u) << run.output;

  // One lookup with a fresh punch token, under the viewer role's saved credential.
  const auto asked = lookups();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find(R"("name":"desk")"), std::string::npos) << asked[0];
  EXPECT_NE(asked[0].find(R"("punch_token":")"), std::string::npos) << asked[0];
  bool credential_seen = false;
  for (const auto& c : fake.connections()) {
    if (!c.requests.empty() && c.requests[0].find(R"("type":"lookup")") != std::string::npos) {
      EXPECT_EQ(c.authorization, "Bearer v-secret");
      credential_seen = true;
    }
  }
  EXPECT_TRUE(credential_seen);
}

TEST_F(ClientByName, FailuresOfTheNamePathEndTheViewerWithTheirText) {
  const std::string zeros(64, '0');
  announce("norelay", zeros, 40000, {"127.0.0.1:40000"});
  announce("badfp", std::string(63, 'a') + "g", 40001, {"127.0.0.1:40001"});
  struct Case {
    const char* what;
    std::string args;
    std::string text;
  };
  const Case cases[] = {
      {"unknown host", "--host ghost", "network loop ended: host 'ghost' is not registered"},
      {"unknown host on the plain lookup", "--host ghost --relay-only",
       "network loop ended: host 'ghost' is not registered (is it running with --signal?)"},
      {"relay start without relay addresses", "--host norelay --relay-only",
       "network loop ended: host has no relay_addrs \u2014 the host did not Allocate"},
      {"directory fingerprint not hexadecimal", "--host badfp", "network loop ended: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ClientRun run = run_client(profile, c.args + " --signal " + fake.address() + " --seconds 2 --no-audio");
    EXPECT_NE(run.exit_code(), 0) << run.output;
    EXPECT_TRUE(run.has(c.text)) << run.output;
  }
  // A signed-out viewer sends no credential even when its token file is still there.
  profile.write("viewer-token", "v-secret\n");
  profile.write("viewer-token-logged-out", "logged out\n");
  const auto before = fake.connections().size();
  const ClientRun run = run_client(profile, "--host ghost --signal " + fake.address() + " --seconds 2 --no-audio");
  EXPECT_TRUE(run.has("host 'ghost' is not registered")) << run.output;
  const auto conns = fake.connections();
  ASSERT_GT(conns.size(), before);
  EXPECT_EQ(conns.back().authorization, std::nullopt);

  // A Team viewer registration the viewer cannot read stops the start rather than letting it
  // connect without the registration's policy.
  Profile managed;
  managed.write("managed-viewer.json", "{}\n");
  const ClientRun refused = run_client(managed, "--host norelay --signal " + fake.address() + " --seconds 2 --no-audio");
  EXPECT_NE(refused.exit_code(), 0) << refused.output;
  EXPECT_TRUE(refused.has("data did not match any variant of untagged enum ViewerFile")) << refused.output;
  EXPECT_FALSE(refused.has("connected in")) << refused.output;
}

}  // namespace
