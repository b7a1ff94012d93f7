// A support session across network namespaces the test makes (and removes), with no route out:
// qz-host --support-host-stdin in one, the test's support viewer in another, the fake broker on
// 127.0.0.1 in the host's (the authority rule allows plain http only there).
//
//   private LAN:  HOST 192.168.77.10 --- 192.168.77.20 VIEWER
//                 direct candidates only: a private viewer address gets no permission, no punch.
//   public range: HOST 100.128.58.10 --+-- br0 100.128.58.1 (coturn: STUN and TURN) --+-- 100.128.58.20 VIEWER
//                 the viewer's public candidate gets a TURN permission on the dedicated relay and
//                 4 punches of 24 bytes per host media socket (counted at the viewer); nftables
//                 drops the viewer's datagrams to the host's media port, so the session runs
//                 through the dedicated relay.
//
// The viewer is then the real qz-client --support-viewer-stdin, started in its namespace with the
// launch line a launcher writes; it reaches the broker at the host's own 127.0.0.1 authority
// through a bridge. On the LAN it dials the host directly; in the public range, with the direct
// path dropped, it gives that dial up and connects through the relay, and with relay_only it
// never dials directly.
//
// The outer test needs root, ip, nft and turnserver; it runs this binary again inside the host's
// namespace, where SupportInside does the work and makes the viewer's sockets in its own.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/parse.hpp"
#include "base/runtime.hpp"
#include "stream/support/labels.hpp"
#include "host/support/paths.hpp"
#include "launcher/host/program.hpp"
#include "launcher/support/page_state.hpp"
#include "launcher/support/page_text.hpp"
#include "net/hostport.hpp"
#include "stream/private_files.hpp"
#include "stream/support/recent.hpp"
#include "tests/coturn/coturn.hpp"
#include "tests/fakes/netns_join.hpp"
#include "tests/fakes/support_mailbox.hpp"
#include "tests/harness/process.hpp"
#include "tests/harness/x_person.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/support/page_services.hpp"
#include "tests/support/window_shot.hpp"
#include "tests/support/support_netns.hpp"
#include "tests/support/support_viewer.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using qz_test::HostProcess;

constexpr const char* kInnerVar = "QZ_SUPPORT_NETNS_INNER";
constexpr const char* kViewerNsVar = "QZ_SUPPORT_NETNS_VIEWER";
constexpr const char* kTurnNsVar = "QZ_SUPPORT_NETNS_TURN";
constexpr const char* kPublicHost = "100.128.58.10";
constexpr const char* kPublicTurn = "100.128.58.1";
constexpr const char* kPublicViewer = "100.128.58.20";

using qz_test::support_netns::all_ok;
using qz_test::support_netns::kLanHost;
using qz_test::support_netns::kLanViewer;
using qz_test::support_netns::on_this_thread_in;
using qz_test::support_netns::run;
using qz_test::launch_line;
using qz_test::next_event;
using qz_test::script_window;

// The bound of each run inside; both fit within the test's CTest limit (support_netns.cmake).
constexpr int kInnerLimitSeconds = 200;

// Namespaces named by an earlier run of this test ("qzsup" and its pid) whose process has gone:
// a run that was killed could not remove them.
void remove_namespaces_of_ended_runs() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/var/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("qzsup") || name.size() < 7) continue;
    const std::string digits = name.substr(5, name.size() - 6);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string self = std::to_string(::getpid());
    if (digits != self && !fs::exists("/proc/" + digits)) run("ip netns del " + name);
  }
}

// Both layouts' namespaces, one run of the inner tests each.
TEST(SupportNetns, RunsInNamespacesOfItsOwn) {
  if (std::getenv(kInnerVar) != nullptr) GTEST_SKIP() << "this is the run inside the namespaces";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  for (const char* tool : {"ip", "nft"}) {
    if (!qz_test::find_program(tool)) GTEST_SKIP() << "needs " << tool;
  }
  if (qz_net::testing::Coturn::find_binary().empty()) GTEST_SKIP() << qz_net::testing::Coturn::kMissing;
  if (!qz_test::find_program("unshare") || !qz_test::find_program("timeout")) GTEST_SKIP() << "needs unshare and timeout";
  remove_namespaces_of_ended_runs();
  const std::string tag = "qzsup" + std::to_string(::getpid());
  const std::string host = tag + "h", viewer = tag + "v", turn = tag + "t";
  if (run("ip netns add " + host) != 0) GTEST_SKIP() << "ip netns is not available here";
  run("ip netns del " + host);
  const std::string h = "ip -n " + host + " ", v = "ip -n " + viewer + " ", t = "ip -n " + turn + " ";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Each run inside is bounded well within CTest's limit (which would kill this process and keep
  // nothing from going on), and runs in a process namespace of its own: when it ends, however it
  // ends, the kernel ends every host, viewer, relay and X server it started. The run's profile
  // root stays out: the programs and pages inside keep their files under homes of their own.
  auto inside = [&](const std::string& filter, bool with_turn) {
    return std::system(("timeout -k 5 " + std::to_string(kInnerLimitSeconds) + " ip netns exec " + host +
                        " unshare --pid --kill-child --mount-proc env -u QUENZEL_PROFILE_DIR " + kInnerVar + "=1 " + kViewerNsVar + "=" +
                        viewer + " " + (with_turn ? std::string(kTurnNsVar) + "=" + turn + " " : std::string()) +
                        "QUENZEL_UPNP=0 QUENZEL_STUN_SERVER=none " + self + " --gtest_filter='" + filter + "'")
                           .c_str());
  };

  // The private LAN: one veth pair.
  bool ready = qz_test::support_netns::make_private_lan(host, viewer);
  int lan = ready ? inside("SupportInside.PrivateLan*", false) : -1;
  run("ip netns del " + viewer);
  run("ip netns del " + host);
  ASSERT_TRUE(ready) << "could not set up the LAN namespaces";
  EXPECT_EQ(lan, 0) << "the run inside the LAN namespaces failed";

  // The public range: host and viewer on a bridge in the relay's namespace.
  ready = all_ok({"ip netns add " + host, "ip netns add " + viewer, "ip netns add " + turn, h + "link set lo up",
                  v + "link set lo up", t + "link set lo up", t + "link add qzbr type bridge",
                  t + "addr add " + kPublicTurn + "/24 dev qzbr", t + "link set qzbr up",
                  h + "link add qzsh type veth peer name qzth netns " + turn,
                  v + "link add qzsv type veth peer name qztv netns " + turn, t + "link set qzth master qzbr",
                  t + "link set qztv master qzbr", t + "link set qzth up", t + "link set qztv up",
                  h + "addr add " + kPublicHost + "/24 dev qzsh", v + "addr add " + kPublicViewer + "/24 dev qzsv",
                  h + "link set qzsh up", v + "link set qzsv up"});
  const int pub = ready ? inside("SupportInside.PublicRange*", true) : -1;
  run("ip netns del " + viewer);
  run("ip netns del " + turn);
  run("ip netns del " + host);
  ASSERT_TRUE(ready) << "could not set up the public-range namespaces";
  EXPECT_EQ(pub, 0) << "the run inside the public-range namespaces failed";
}

// How often the viewer's lifecycle log records `phase`, and how often as completed.
struct PhaseRuns {
  std::size_t ran = 0, completed = 0;
  bool operator==(const PhaseRuns&) const = default;
};
PhaseRuns phase_runs(const std::string& log, const std::string& phase) {
  PhaseRuns runs;
  const std::string key = R"("phase":")" + phase + R"(",)";
  for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    const std::size_t end = log.find('\n', at);
    ++runs.ran;
    runs.completed += log.substr(at, end - at).find(R"("completed":true)") != std::string::npos;
  }
  return runs;
}

std::size_t calls_of(const qz_test::FakeSupportBroker& broker, const std::string& operation) {
  std::size_t n = 0;
  for (const auto& call : broker.calls()) n += call.operation == operation && call.fault.empty();
  return n;
}

class SupportInside : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer_ns = qz_test::netns::env(kViewerNsVar);
    if (std::getenv(kInnerVar) == nullptr || !viewer_ns) GTEST_SKIP() << "runs inside the namespaces of SupportNetns";
    broker = std::make_unique<qz_test::FakeSupportBroker>();
    script_window(*broker);
  }
  void TearDown() override { run("nft delete table inet qzsupport"); }

  // A published support host; its banner read.
  std::unique_ptr<HostProcess> start_host(std::map<std::string, std::string> env = {}) {
    auto host = std::make_unique<HostProcess>(std::vector<std::string>{"--support-host-stdin"}, std::move(env),
                                              QZ_HOST_BIN, true);
    host->write_stdin(launch_line(broker->authority()));
    banner = qz_test::read_banner(*host);
    return host;
  }

  // The public range's host on a fresh broker whose relay answer is `transport_host`, STUN at
  // coturn, published; the viewer's datagrams to its media port never arrive (the host's own
  // leave). None, with the failure noted, when a step failed.
  std::unique_ptr<HostProcess> start_public_host(std::vector<qz_test::AccountApiReply> transport_host,
                                                 const std::string& stun) {
    broker = std::make_unique<qz_test::FakeSupportBroker>();
    script_window(*broker);
    broker->script("transport/host", std::move(transport_host));
    broker->script("transport/allow", {{200, "{}"}});
    auto host = start_host({{"QUENZEL_STUN_SERVER", stun}});
    if (!banner || !next_event(*host)) {
      ADD_FAILURE() << "the host was not published: " << host->all();
      return nullptr;
    }
    if (run(std::string("nft add table inet qzsupport && nft 'add chain inet qzsupport in { type filter hook "
                        "input priority 0; }' && nft add rule inet qzsupport in ip saddr ") +
            kPublicViewer + " udp dport " + std::to_string(banner->port) + " drop") != 0) {
      ADD_FAILURE() << "could not drop the viewer's direct path";
      return nullptr;
    }
    return host;
  }

  // A UDP socket made in the viewer's namespace (it stays there).
  int viewer_udp(const char* ip) {
    return qz_test::netns::in_netns(*viewer_ns, [ip] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, ip, &a.sin_addr);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("viewer udp");
      return fd;
    });
  }

  // The viewer's QUIC endpoint in its namespace, pinned to the host's fingerprint.
  qz_net::quic::Endpoint viewer_endpoint(qz_base::Runtime& runtime, const char* ip) {
    auto endpoint = qz_test::netns::in_netns(*viewer_ns, [&] {
      return qz_net::quic::Endpoint::bind(runtime.executor(), {asio::ip::make_address(ip), 0});
    });
    endpoint.set_default_client_config(qz_net::client_config(banner->fingerprint, qz_net::transport_config()));
    return endpoint;
  }

  // A proven viewer's session of 20 pictures at `address`, then "connected" and "stopped".
  void serve_at(HostProcess& host, const qz_test::SupportViewer& viewer, const char* viewer_ip,
                const asio::ip::udp::endpoint& address) {
    auto runtime = qz_base::Runtime::multi_thread({.name = "support-viewer", .workers = 2});
    qz_net::quic::Endpoint endpoint = viewer_endpoint(runtime, viewer_ip);
    auto session = [](qz_net::quic::Endpoint e, asio::ip::udp::endpoint to, qz_net::Fingerprint fp,
                      const qz_test::SupportViewer& v) -> asio::awaitable<std::size_t> {
      qz_test::ViewerLink link{e, {}};
      link.connection = co_await e.connect(to);
      co_return co_await qz_test::support_session(std::move(link), fp, v, 20);
    };
    EXPECT_EQ(runtime.block_on(session(endpoint, address, banner->fingerprint, viewer)), 20u) << host.all();
    EXPECT_EQ(qz_test::session_end(host), "") << host.all();
    (void)runtime.shutdown(std::chrono::seconds(5));
  }

  // The viewer program in its namespace as the launcher starts it (`extra`: more launch keys),
  // tracing its phases; its broker calls go through a bridge to this namespace's loopback, and
  // the mailbox joins them to the host's.
  std::unique_ptr<HostProcess> start_viewer_program(const std::string& extra = "") {
    mailbox = std::make_unique<qz_test::SupportMailbox>(*broker);
    const std::string authority = broker->authority();
    const auto port = qz_base::parse_int<std::uint16_t>(authority.substr(authority.rfind(':') + 1));
    bridge = std::make_unique<qz_test::support_netns::LoopbackBridge>(*viewer_ns, port);
    auto viewer = on_this_thread_in(*viewer_ns, [] {
      return std::make_unique<HostProcess>(
          std::vector<std::string>{"--support-viewer-stdin"},
          std::map<std::string, std::string>{
              {"QZ_STARTUP_TRACE", "1"}, {"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}},
          QZ_CLIENT_BIN, true);
    });
    viewer->write_stdin(R"({"authority":")" + authority + R"(","public_id":"1234-5678-9012","password":")" +
                        std::string(qz_test::kSupportPassword) + R"(","viewer_token":")" + std::string(64, 'e') +
                        "\"" + extra + "}\n");
    return viewer;
  }

  // The viewer program connected: its launcher heard so, then the host's did.
  void expect_connected(HostProcess& host, HostProcess& viewer) {
    const auto connected = next_event(viewer);
    EXPECT_EQ(connected.value_or("none"), R"({"type":"connected","public_id":"123456789012"})")
        << viewer.all() << host.all();
    const auto served = next_event(host);
    EXPECT_NE(served.value_or("none").find(R"("type":"connected")"), std::string::npos) << host.all();
  }

  // The viewer program connected, then closed: its lifecycle log. Closing the viewer ends it
  // cleanly, and the host's window with it.
  std::string connect_viewer_program(HostProcess& host, HostProcess& viewer) {
    expect_connected(host, viewer);
    return close_viewer_program(host, viewer);
  }
  std::string close_viewer_program(HostProcess& host, HostProcess& viewer) {
    // The viewer writes each phase's record as the phase ends, all before it reports "connected".
    std::string log;
    const fs::path path = viewer.data_dir() / "support-identity" / qz_stream::support_runtime::kLifecycleName;
    try {
      log = qz_stream::host_actions::read_private_file(path, 262144);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no lifecycle log at " << path << ": " << e.what();
    }
    viewer.signal(SIGTERM);
    EXPECT_EQ(viewer.wait(), 0) << viewer.all();
    host.write_stdin("x");
    EXPECT_EQ(host.wait(), 0) << host.all();
    EXPECT_EQ(viewer.all().find(qz_test::kSupportPassword), std::string::npos);
    return log;
  }

  std::optional<std::string> viewer_ns;
  std::unique_ptr<qz_test::FakeSupportBroker> broker;
  // Declared after the broker, so they go before it.
  std::unique_ptr<qz_test::SupportMailbox> mailbox;
  std::unique_ptr<qz_test::support_netns::LoopbackBridge> bridge;
  std::optional<qz_test::Banner> banner;
};

TEST_F(SupportInside, PrivateLanOffersDirectCandidatesWithoutPunching) {
  auto host = start_host();
  ASSERT_TRUE(banner) << host->all();
  const auto ready = next_event(*host);
  ASSERT_TRUE(ready) << host->all();
  EXPECT_EQ(*ready, R"({"type":"ready","public_id":"123456789012","expires_at":1893456000000})");

  const int counter = viewer_udp(kLanViewer);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(counter, reinterpret_cast<sockaddr*>(&bound), &length);
  const std::string candidate = std::string(kLanViewer) + ":" + std::to_string(ntohs(bound.sin_port));
  qz_test::SupportViewer viewer(std::string(qz_test::kSupportPassword), "attempt-1");
  const auto envelope = qz_test::prove_through_mailbox(*broker, viewer, {candidate});
  ASSERT_TRUE(envelope) << host->all();
  const auto descriptor = qz_test::descriptor_of(*envelope);
  const std::string direct = std::string(kLanHost) + ":" + std::to_string(banner->port);
  EXPECT_EQ(descriptor.candidates, std::vector<std::string>{direct});
  EXPECT_TRUE(descriptor.relay_candidates.empty());
  // No relay was asked for a viewer on the LAN.
  EXPECT_EQ(calls_of(*broker, "transport/allow"), 0u);

  serve_at(*host, viewer, kLanViewer, {asio::ip::make_address(kLanHost), banner->port});
  // A private candidate is never punched: nothing came to the viewer's address.
  std::uint8_t buffer[64];
  EXPECT_LT(::recv(counter, buffer, sizeof buffer, MSG_DONTWAIT), 0);
  ::close(counter);
  EXPECT_EQ(host->all().find(qz_test::kSupportPassword), std::string::npos);
}

TEST_F(SupportInside, PrivateLanViewerProgramDialsTheHostDirectly) {
  auto host = start_host();
  ASSERT_TRUE(banner) << host->all();
  ASSERT_TRUE(next_event(*host)) << host->all();
  auto viewer = start_viewer_program();
  const std::string log = connect_viewer_program(*host, *viewer);
  EXPECT_EQ(phase_runs(log, "direct_dial"), (PhaseRuns{1, 1})) << log;
  EXPECT_EQ(phase_runs(log, "relay_dial"), (PhaseRuns{0, 0})) << log;
  EXPECT_EQ(calls_of(*broker, "transport/allow"), 0u);
}

// Two launchers' support pages, each with a home of its own: the person here switches receiving
// on, which starts the built qz-host on a private X server; the helper's page, in the viewer's
// namespace and without a display, types the ID and password the host page shows and starts
// the real qz-client. Both pages then say they are connected, the host page keeps the password
// masked and opens the support panel, and the panel's stop switches receiving off.
TEST_F(SupportInside, PrivateLanLauncherPagesConnectAndThePanelStops) {
  namespace sv = qz_launcher::support_view;
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  qz_test::Xvfb x("1024x768x24");
  const std::string display = x.display();
  qz_test::TempDir host_home("qz-page-host"), viewer_home("qz-page-viewer");
  // The children take the home of the moment they start.
  const auto live_in = [](const fs::path& home) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  };
  for (const auto* home : {&host_home, &viewer_home}) {
    std::ofstream(home->path() / "launcher.conf") << "attended-enabled = false\n";
  }
  qz_stream::team_host::set_launcher_executable_for_tests(fs::path(QZ_HOST_BIN).parent_path() / "qz-launcher");
  mailbox = std::make_unique<qz_test::SupportMailbox>(*broker);
  const std::string authority = broker->authority();
  bridge = std::make_unique<qz_test::support_netns::LoopbackBridge>(
      *viewer_ns, qz_base::parse_int<std::uint16_t>(authority.substr(authority.rfind(':') + 1)));

  live_in(host_home.path());
  sv::State host_page =
      sv::State::load(std::make_shared<qz_test::BrokerServices>(authority, host_home.path() / "launcher.conf"));
  host_page.restart_host();
  for (int i = 0; i < 60000 && !host_page.ready; ++i) {
    host_page.poll();
    if (!host_page.ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(host_page.ready) << host_page.host_status;
  ASSERT_TRUE(host_page.support_id);
  EXPECT_EQ(sv::grouped_id(*host_page.support_id), "123 456 789 012");
  ASSERT_EQ(host_page.host_password.size(), 10u);

  live_in(viewer_home.path());
  ::unsetenv("DISPLAY");
  sv::State viewer_page =
      sv::State::load(std::make_shared<qz_test::BrokerServices>(authority, viewer_home.path() / "launcher.conf"));
  // Typed as the helper hears it, the ID first (the card takes it up each frame), then the password.
  viewer_page.partner_id = sv::grouped_id(*host_page.support_id);
  viewer_page.sync_viewer_target();
  viewer_page.viewer_password = host_page.host_password;
  on_this_thread_in(*viewer_ns, [&] { viewer_page.start_viewer(std::string(64, 'e')); });
  ::setenv("DISPLAY", display.c_str(), 1);
  live_in(host_home.path());
  qz_stream::team_host::set_launcher_executable_for_tests(std::nullopt);
  EXPECT_EQ(viewer_page.viewer_status, "Connecting to the other computer…");
  EXPECT_TRUE(viewer_page.viewer_password.empty()) << "the typed password is wiped once the viewer has it";

  for (int i = 0; i < 60000 && !(host_page.connected && viewer_page.viewer_status == "Connected"); ++i) {
    host_page.poll();
    viewer_page.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(host_page.connected) << host_page.host_status;
  EXPECT_EQ(viewer_page.viewer_status, "Connected");
  EXPECT_EQ(host_page.host_status, "Support session connected");
  EXPECT_FALSE(host_page.show_host_password);
  EXPECT_EQ(sv::password_row_text(host_page, 0), "Connected");
  ASSERT_TRUE(host_page.wing) << "the support panel is open";

  // The panel's stop control, once the panel shows and takes clicks (bottom right: no host
  // panel is shown here).
  qz_test::Person person;
  const auto shown_panel = [&]() -> std::optional<xcb_window_t> {
    xcb_connection_t* c = person.c();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    std::optional<xcb_window_t> found;
    for (int i = 0; tree && i < xcb_query_tree_children_length(tree); ++i) {
      const xcb_window_t w = xcb_query_tree_children(tree)[i];
      auto* cls = xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 16),
                                         nullptr);
      auto* attrs = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
      auto* shape = xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, w, XCB_SHAPE_SK_INPUT), nullptr);
      const bool support = cls && std::string(static_cast<const char*>(xcb_get_property_value(cls)),
                                              std::size_t(xcb_get_property_value_length(cls))) ==
                                      std::string("quenzel-support-wing\0Quenzel\0", 29);
      if (support && attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && shape &&
          xcb_shape_get_rectangles_rectangles_length(shape) > 0) {
        found = w;
      }
      std::free(cls);
      std::free(attrs);
      std::free(shape);
    }
    std::free(tree);
    return found;
  };
  std::optional<xcb_window_t> panel;
  for (int i = 0; i < 20000 && !(panel = shown_panel()); ++i) {
    host_page.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(panel) << "the support panel never showed";
  if (const char* dir = std::getenv("QZ_SCREENSHOT_DIR"); dir && *dir) {
    // A first image put into the still unmapped window is lost; the panel draws again on the
    // Expose its mapping brings, so the shot waits for its pixels.
    qz_test::shot::Connection shot_x;
    qz_test::shot::Image screen = qz_test::shot::grab(shot_x, shot_x.root());
    for (int i = 0; i < 5000 && screen.at(1024 - 100, 768 - 100).r == 0; ++i) {
      host_page.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      screen = qz_test::shot::grab(shot_x, shot_x.root());
    }
    qz_test::shot::write_png(screen, std::string(dir) + "/support-panel.png");
  }
  const float k = 1.2949641f;
  person.click(*panel, int((22 + 100) * k), int((176 - 16) * k));
  for (int i = 0; i < 20000 && host_page.host; ++i) {
    host_page.poll();
    if (host_page.host) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(host_page.host) << host_page.host_status;
  EXPECT_FALSE(host_page.enabled);
  EXPECT_EQ(host_page.host_status, "Receiving connections is off");
  for (int i = 0; i < 60000 && !viewer_page.viewers.empty(); ++i) {
    viewer_page.poll();
    if (!viewer_page.viewers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(viewer_page.viewers.empty()) << viewer_page.viewer_status;
}

// Everything the viewer sends the host dropped until the viewer notices the loss (the host's
// session times out first, then the viewer's): it goes into its short reconnect, and once the
// path is back it resumes on the route that worked, without the broker.
TEST_F(SupportInside, PrivateLanViewerProgramResumesAfterTheLinkDrops) {
  auto host = start_host();
  ASSERT_TRUE(banner) << host->all();
  ASSERT_TRUE(next_event(*host)) << host->all();
  auto viewer = start_viewer_program();
  expect_connected(*host, *viewer);
  const std::size_t before = broker->calls().size();
  ASSERT_EQ(run(std::string("nft add table inet qzsupport && nft 'add chain inet qzsupport in { type filter hook "
                            "input priority 0; }' && nft add rule inet qzsupport in ip saddr ") +
                kLanViewer + " drop"),
            0);
  // The viewer notices the loss in its media loop, which says so, or first in its host control
  // reader, which reconnects without a word: its resume then finds no path yet, and its
  // launcher hears of the failed dial. Either way the short reconnect runs from here.
  const std::string lost = "support connection lost; attempting short reconnect";
  const std::string failed_dial = std::string(qz_test::kSupportEvent) + R"({"type":"failed"})";
  std::optional<std::string> line;
  do {
    line = viewer->line_within("O ", std::chrono::seconds(60));
  } while (line && *line != lost && *line != failed_dial);
  run("nft delete table inet qzsupport");
  ASSERT_TRUE(line) << "the viewer never noticed the loss: " << viewer->all();
  const auto resumed = next_event(*host);
  EXPECT_NE(resumed.value_or("none").find(R"("type":"connected")"), std::string::npos) << host->all() << viewer->all();
  const auto calls = broker->calls();
  for (std::size_t i = before; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].operation != "request" && calls[i].operation.rfind("viewer/", 0) != 0) << calls[i].operation;
  }
  (void)close_viewer_program(*host, *viewer);
}

TEST_F(SupportInside, PublicRangeViewerProgramFallsBackToTheRelay) {
  const auto turn_ns = qz_test::netns::env(kTurnNsVar);
  ASSERT_TRUE(turn_ns);
  auto coturn = on_this_thread_in(*turn_ns, [] { return qz_net::testing::Coturn::start(kPublicTurn); });
  ASSERT_TRUE(coturn) << qz_net::testing::Coturn::kMissing;
  const std::string credentials = std::string(R"({"username":")") + qz_net::testing::Coturn::kUser +
                                  R"(","credential":")" + qz_net::testing::Coturn::kPassword + R"(","urls":["turn:)" +
                                  coturn->text() + R"(?transport=udp"]})";
  struct Case {
    const char* what;
    const char* launch_keys;
    PhaseRuns direct;
  };
  const std::vector<Case> cases = {
      {"the direct dial is dropped and given up", "", {1, 0}},
      {"relay_only dials the relay alone", R"(,"relay_only":true)", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = start_public_host({{200, credentials}}, coturn->text());
    ASSERT_TRUE(host);
    auto viewer = start_viewer_program(c.launch_keys);
    const std::string log = connect_viewer_program(*host, *viewer);
    EXPECT_EQ(phase_runs(log, "direct_dial"), c.direct) << log;
    EXPECT_EQ(phase_runs(log, "relay_dial"), (PhaseRuns{1, 1})) << log;
    EXPECT_EQ(calls_of(*broker, "transport/allow"), 1u);
    EXPECT_TRUE(host->said("support relay for the viewer at " + std::string(kPublicTurn) + ":")) << host->all();
    viewer.reset();
    mailbox.reset();
    bridge.reset();
    run("nft delete table inet qzsupport");
  }
}

TEST_F(SupportInside, PublicRangeRunsThroughTheDedicatedRelay) {
  const auto turn_ns = qz_test::netns::env(kTurnNsVar);
  ASSERT_TRUE(turn_ns);
  auto coturn = on_this_thread_in(*turn_ns, [] { return qz_net::testing::Coturn::start(kPublicTurn); });
  ASSERT_TRUE(coturn) << qz_net::testing::Coturn::kMissing;
  const std::string good = std::string(R"({"username":")") + qz_net::testing::Coturn::kUser + R"(","credential":")" +
                           qz_net::testing::Coturn::kPassword + R"(","urls":["turns:)" + coturn->text() +
                           R"(","turn:)" + coturn->text() + R"(?transport=udp"]})";
  struct Case {
    const char* what;
    std::vector<qz_test::AccountApiReply> transport_host;
    bool relayed;
  };
  const std::vector<Case> cases = {
      {"the broker's relay credentials", {{200, good}}, true},
      {"transport/host fails: direct candidates only", {{503, "{}"}}, false},
      {"a bad relay URL only drops the relay",
       {{200, R"({"username":"u","credential":"p","urls":["turn:relay_host:3478"]})"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = start_public_host(c.transport_host, coturn->text());
    ASSERT_TRUE(host);

    const int counter = viewer_udp(kPublicViewer);
    timeval wait{10, 0};
    ::setsockopt(counter, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(counter, reinterpret_cast<sockaddr*>(&bound), &length);
    const std::string candidate = std::string(kPublicViewer) + ":" + std::to_string(ntohs(bound.sin_port));
    qz_test::SupportViewer viewer(std::string(qz_test::kSupportPassword), "attempt-1");
    const auto envelope = qz_test::prove_through_mailbox(*broker, viewer, {candidate});
    ASSERT_TRUE(envelope) << host->all();
    const auto descriptor = qz_test::descriptor_of(*envelope);
    const std::string direct = std::string(kPublicHost) + ":" + std::to_string(banner->port);
    EXPECT_EQ(descriptor.candidates, std::vector<std::string>{direct});

    // The punches, from the media port, each the 24-byte label.
    const std::string label(qz_stream::support_auth::labels::kPunch);
    std::size_t punches = 0;
    for (; punches < qz_stream::support_runtime::kPunchCount; ++punches) {
      char buffer[64];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const auto n = ::recvfrom(counter, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) break;
      EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), label);
      EXPECT_EQ(ntohs(from.sin_port), banner->port);
    }
    EXPECT_EQ(punches, qz_stream::support_runtime::kPunchCount) << host->all();
    ::close(counter);

    if (!c.relayed) {
      EXPECT_TRUE(descriptor.relay_candidates.empty());
      EXPECT_EQ(calls_of(*broker, "transport/allow"), 0u);
      host->write_stdin("x");
      EXPECT_EQ(host->wait(), 0) << host->all();
      run("nft delete table inet qzsupport");
      continue;
    }
    ASSERT_EQ(descriptor.relay_candidates.size(), 1u) << host->all();
    const auto relay = qz_net::hostport::endpoint(descriptor.relay_candidates[0]);
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->address().to_string(), kPublicTurn);
    EXPECT_EQ(calls_of(*broker, "transport/allow"), 1u);
    for (const auto& call : broker->calls()) {
      if (call.operation != "transport/host" && call.operation != "transport/allow") continue;
      EXPECT_EQ(call.payload, R"({"public_id":"123456789012","epoch":"epoch-1","request_id":"req-1"})");
    }
    serve_at(*host, viewer, kPublicViewer, *relay);
    EXPECT_TRUE(host->said("support relay for the viewer at " + descriptor.relay_candidates[0])) << host->all();
    run("nft delete table inet qzsupport");
  }
}

}  // namespace
