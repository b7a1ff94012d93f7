// A viewer started on the relay moves to the host's direct path once it answers: real qz-host and
// qz-client programs, a real coturn, and the fake directory with its account API, in two network
// namespaces the test makes (and removes), joined by a veth pair:
//
//   HOST SIDE 100.128.57.10 (qz-host, coturn, the directory) --- 100.128.57.20 VIEWER (qz-client)
//
// The host holds a TURN allocation on coturn and registers its direct address and its relayed
// one; it reaches the directory and its account API on loopback, where its credential may travel
// without TLS. The viewer, run with --from-relay, starts on the relayed address while nftables on
// the host side drops every datagram between the viewer and the host's media port. Where that
// rule then goes, the viewer promotes: the host takes the direct connection as a further viewer
// and then sees the relayed one close, and pictures keep coming on the direct one. Where it stays,
// the session stays on the relay for its whole run.
//
// The outer test needs root, ip, nft and turnserver; it runs this binary again inside the host
// side's namespace, where PromotionInside does the work and starts the viewer in its own.
// Nothing leaves them: the public-range block exists only on their veth pair.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/parse.hpp"
#include "tests/coturn/coturn.hpp"
#include "tests/fakes/account_api.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/fakes/netns_join.hpp"
#include "tests/harness/process.hpp"
#include "tests/host/host_process.hpp"

namespace {

namespace fs = std::filesystem;
using qz_test::DirectoryCarrier;
using qz_test::FakeAccountApi;
using qz_test::FakeDirectory;
using qz_test::HostProcess;

constexpr const char* kInnerVar = "QZ_PROMOTION_NETNS_INNER";
constexpr const char* kViewerNsVar = "QZ_PROMOTION_NETNS_VIEWER";
constexpr const char* kHostIp = "100.128.57.10";
constexpr const char* kViewerIp = "100.128.57.20";
// How long the host may take to print a start-up line it should print at once.
constexpr std::chrono::seconds kLimit{20};

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(PromotionNetns, RunsInNamespacesOfItsOwn) {
  if (std::getenv(kInnerVar) != nullptr) GTEST_SKIP() << "this is the run inside the namespace";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  for (const char* tool : {"ip", "nft"}) {
    if (!qz_test::find_program(tool)) GTEST_SKIP() << "needs " << tool;
  }
  if (qz_net::testing::Coturn::find_binary().empty()) GTEST_SKIP() << qz_net::testing::Coturn::kMissing;
  const std::string tag = "qzpro" + std::to_string(::getpid());
  const std::string host = tag + "h", viewer = tag + "v";
  if (run("ip netns add " + host) != 0) GTEST_SKIP() << "ip netns is not available here";
  const std::string h = "ip -n " + host + " ", v = "ip -n " + viewer + " ";
  const bool ready = run("ip netns add " + viewer) == 0 && run(h + "link set lo up") == 0 &&
                     run(v + "link set lo up") == 0 &&
                     run(h + "link add qzph type veth peer name qzpv netns " + viewer) == 0 &&
                     run(h + "addr add " + kHostIp + "/24 dev qzph") == 0 &&
                     run(v + "addr add " + kViewerIp + "/24 dev qzpv") == 0 && run(h + "link set qzph up") == 0 &&
                     run(v + "link set qzpv up") == 0;
  int status = -1;
  if (ready) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    status = std::system(("ip netns exec " + host + " env " + kInnerVar + "=1 " + kViewerNsVar + "=" + viewer +
                          " QUENZEL_UPNP=0 QUENZEL_STUN_SERVER=none " + self + " --gtest_filter='PromotionInside.*'")
                             .c_str());
  }
  run("ip netns del " + viewer);
  run("ip netns del " + host);
  ASSERT_TRUE(ready) << "could not set up the namespaces";
  EXPECT_EQ(status, 0) << "the run inside the namespaces failed";
}

// The index of the first line at or after `from` that starts with `prefix`, or npos.
std::size_t find_line(const std::vector<std::string>& lines, const std::string& prefix, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return i;
  }
  return std::string::npos;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// The pictures a "assembler: delivered N ..." summary line counts.
std::uint64_t delivered(const std::string& line) {
  const std::string key = "assembler: delivered ";
  const auto at = line.find(key);
  if (at == std::string::npos) return 0;
  const auto start = at + key.size();
  return qz_base::parse_int<std::uint64_t>(line.substr(start, line.find(' ', start) - start));
}

class PromotionInside : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer_ns = qz_test::netns::env(kViewerNsVar);
    if (std::getenv(kInnerVar) == nullptr || !viewer_ns) GTEST_SKIP() << "runs inside the namespaces of PromotionNetns";
    auto started = qz_net::testing::Coturn::start(kHostIp);
    ASSERT_TRUE(started) << qz_net::testing::Coturn::kMissing;
    coturn.emplace(std::move(*started));
    // On every address of the host side: loopback for the host, the veth end for the viewer.
    fake.emplace(DirectoryCarrier::Ws, false, "0.0.0.0");
    host_directory = "ws://127.0.0.1:" + std::to_string(fake->port());
    viewer_directory = std::string("ws://") + kHostIp + ":" + std::to_string(fake->port());
    // The hosted directory's account API hands the host coturn's long-term credentials.
    api.script("POST", "/v1/turn/credentials",
               {{200, std::string(R"({"username":")") + qz_net::testing::Coturn::kUser + R"(","credential":")" +
                          qz_net::testing::Coturn::kPassword + R"(","urls":["turn:)" + coturn->text() +
                          R"(?transport=udp"]})"}});
    fake->serve_account_api(&api);
    // The host's saved credential, which the relay credentials are asked for with.
    fs::create_directories(profile.path() / "config");
    ::chmod((profile.path() / "config").c_str(), 0700);
    const fs::path token = profile.path() / "config" / "host-token";
    std::ofstream(token) << "h-1\n";
    ::chmod(token.c_str(), 0600);
  }

  void TearDown() override {
    if (fake) allow_direct();
  }

  // Drops every datagram between the viewer and the host's media port; the relayed path (the
  // viewer to coturn, coturn to the host on this side) passes.
  static bool drop_direct(std::uint16_t port) {
    const std::string p = std::to_string(port);
    return run(std::string("nft add table inet qzpromo && nft 'add chain inet qzpromo in { type filter hook input "
                           "priority 0; }' && nft 'add chain inet qzpromo out { type filter hook output priority 0; }' "
                           "&& nft add rule inet qzpromo in ip saddr ") +
               kViewerIp + " udp dport " + p + " drop && nft add rule inet qzpromo out ip daddr " + kViewerIp +
               " udp sport " + p + " drop") == 0;
  }
  static bool allow_direct() { return run("nft delete table inet qzpromo") == 0; }

  std::optional<std::string> viewer_ns;
  std::optional<qz_net::testing::Coturn> coturn;
  FakeAccountApi api{false};
  std::optional<FakeDirectory> fake;
  std::string host_directory;
  std::string viewer_directory;
  qz_test::TempDir profile{"qz-promotion-host"};
};

TEST_F(PromotionInside, FromRelayMovesToTheDirectPathOnceItAnswers) {
  struct Case {
    const char* what;
    bool path_opens;
    const char* seconds;  // the run time of each of the viewer's media phases
  };
  // The first race starts 2 s into the relayed session and gives up after 5 s; the next one
  // would start 5 s later.
  const Case cases[] = {
      {"the direct path opens while the first race runs", true, "12"},
      {"the direct path never opens: the session stays on the relay", false, "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = std::make_unique<HostProcess>(
        std::vector<std::string>{"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw", "--no-audio",
                                 "--name", "desk", "--signal", host_directory},
        std::map<std::string, std::string>{{"QUENZEL_PROFILE_DIR", profile.path().string()}});
    const auto relayed = host->line_within("O TURN relayed address: ", kLimit);
    ASSERT_TRUE(relayed) << host->all();
    const auto listening = host->line_within("O qz-host listening on 0.0.0.0:", kLimit);
    ASSERT_TRUE(listening) << host->all();
    const auto port = qz_base::parse_int<std::uint16_t>(listening->substr(0, listening->find(' ')));
    const std::string direct = std::string(kHostIp) + ":" + std::to_string(port);
    ASSERT_TRUE(host->line_within("O registered with signaling server as 'desk'", kLimit)) << host->all();
    ASSERT_TRUE(drop_direct(port));

    // Started from a thread that joined the viewer's namespace, which the program inherits.
    auto viewer = qz_test::netns::in_netns(*viewer_ns, [&] {
      return std::make_unique<HostProcess>(
          std::vector<std::string>{"--host", "desk", "--signal", viewer_directory, "--from-relay", "--no-audio",
                                   "--no-hevc", "--seconds", c.seconds},
          std::map<std::string, std::string>{}, QZ_CLIENT_BIN);
    });
    const auto probing = viewer->line("O on relay ");
    ASSERT_TRUE(probing) << viewer->all() << host->all();
    EXPECT_EQ(*probing, *relayed + "; probing direct for promotion");
    // Pictures decoded on the relay for a few seconds (a figure line each second) before
    // anything changes: the first race is under way by then.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(viewer->line("O recv fps ")) << viewer->all();
    if (c.path_opens) {
      ASSERT_TRUE(allow_direct());
    }
    EXPECT_EQ(viewer->wait(), 0) << viewer->all();
    host->signal(SIGTERM);
    EXPECT_EQ(host->wait(), 0) << host->all();
    allow_direct();

    const std::string viewer_text = viewer->all(), host_text = host->all();
    const auto seen = split_lines(viewer_text);
    const auto host_lines = split_lines(host_text);
    EXPECT_EQ(viewer_text.find("not available in this build"), std::string::npos) << viewer_text;
    const auto summary = find_line(seen, "O assembler: delivered ");
    ASSERT_NE(summary, std::string::npos) << viewer_text;
    EXPECT_GT(delivered(seen[summary]), 0u) << seen[summary];
    if (!c.path_opens) {
      EXPECT_EQ(find_line(seen, "O direct reachable at "), std::string::npos) << viewer_text;
      EXPECT_EQ(find_line(host_lines, "O viewer + "), std::string::npos) << host_text;
      // The relayed connection lasted the whole run and ended with it.
      const auto closed = find_line(host_lines, "O connection closed: ");
      ASSERT_NE(closed, std::string::npos) << host_text;
      EXPECT_NE(host_lines[closed].find("seconds"), std::string::npos) << host_lines[closed];
      continue;
    }
    const auto reachable = find_line(seen, "O direct reachable at ");
    ASSERT_NE(reachable, std::string::npos) << viewer_text;
    EXPECT_EQ(seen[reachable], "O direct reachable at " + direct + "; promoting off relay");
    const auto moved = find_line(seen, "O connected to " + direct + " (promoted, rtt ", reachable);
    ASSERT_NE(moved, std::string::npos) << viewer_text;
    // Pictures on the direct connection: a figure line after the move, and the summary of the
    // last media phase (the one on the direct connection).
    const auto after = find_line(seen, "O recv fps ", moved);
    ASSERT_NE(after, std::string::npos) << viewer_text;
    EXPECT_EQ(seen[after].find("O recv fps   0.0"), std::string::npos) << seen[after];
    EXPECT_GT(summary, moved) << viewer_text;
    // The host took the direct connection as a further viewer, then saw the relayed one close.
    const auto joined = find_line(host_lines, std::string("O viewer + ") + kViewerIp + ":");
    ASSERT_NE(joined, std::string::npos) << host_text;
    EXPECT_TRUE(host_lines[joined].ends_with(" (now 2 connections)")) << host_lines[joined];
    const auto closed = find_line(host_lines, "O connection closed: ", joined);
    ASSERT_NE(closed, std::string::npos) << host_text;
    EXPECT_NE(host_lines[closed].find("promote"), std::string::npos) << host_lines[closed];
  }
}

}  // namespace
