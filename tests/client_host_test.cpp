// qz-client against qz-host on loopback: the program's own end-to-end run.
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/parse.hpp"
#include "base/runtime.hpp"
#include "tests/fakes/approval_launcher.hpp"
#include "tests/harness/xvfb.hpp"
#include "tests/host/host_process.hpp"
#include "tests/host/viewer_client.hpp"
#include "tests/support/loopback_host.hpp"

namespace {

std::string run_client(const std::string& args, int& status) {
  const std::string command = "QUENZEL_UPNP=0 " + std::string(QZ_CLIENT_BIN) + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  status = ::pclose(pipe);
  return output;
}

TEST(ClientAgainstHost, ConnectsDecodesAndSummarises) {
  qz_test::HostProcess host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw"});
  auto listening = host.line("O qz-host listening on ");
  auto fp = host.line("O fingerprint: ");
  ASSERT_TRUE(listening && fp) << host.all();
  const auto banner = qz_test::parse_banner("qz-host listening on " + *listening, *fp);
  int status = 0;
  const std::string output = run_client("--connect 127.0.0.1:" + std::to_string(banner.port) + " --fp " + *fp +
                                            " --seconds 3 --no-audio --drop 0.1 --burst 3",
                                        status);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  for (const char* line : {"connected in", "remote display: 640x360 pixels", "=== client summary ===",
                           "linux_viewer_shutdown pid=", "stage=4"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
  // Frames came through and some were repaired from parity.
  const auto at = output.find("assembler: delivered ");
  ASSERT_NE(at, std::string::npos) << output;
  const auto delivered = qz_base::parse_int<std::uint64_t>(
      output.substr(at + 21, output.find(' ', at + 21) - at - 21));
  EXPECT_GT(delivered, 0u) << output;
  EXPECT_EQ(output.find("fec-recovered 0 |", at), std::string::npos) << output;
}

namespace asio = boost::asio;

// A qz-host of the test and its banner.
struct Host {
  std::unique_ptr<qz_test::HostProcess> process;
  qz_test::Banner banner;
  std::string fingerprint;
};

Host start_host(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  Host h;
  h.process = std::make_unique<qz_test::HostProcess>(args, std::move(env));
  const auto banner = qz_test::read_banner(*h.process);
  if (!banner) throw std::runtime_error("qz-host did not start:\n" + h.process->all());
  h.banner = *banner;
  h.fingerprint = qz_base::to_hex(h.banner.fingerprint);
  return h;
}

// qz-client without a display (the headless window side), its lines read as they come.
std::unique_ptr<qz_test::HostProcess> start_client(const std::string& address, const std::string& fp,
                                                   const std::vector<std::string>& extra, bool as_other_user = false) {
  std::vector<std::string> args;
  std::string program = QZ_CLIENT_BIN;
  std::map<std::string, std::string> env{{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}};
  if (as_other_user) {
    args = {"--reuid=65534", "--regid=65534", "--clear-groups", QZ_CLIENT_BIN};
    program = "/usr/bin/setpriv";
    // The other user needs a home of its own: a viewer that cannot inspect its profile refuses
    // to start rather than skip a Team registration it might hold.
    static qz_test::TempDir stranger_home("qz-stranger-home");
    if (::chown(stranger_home.path().c_str(), 65534, 65534) != 0) throw std::runtime_error("chown failed");
    for (const char* key : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) env[key] = stranger_home.path().string();
  }
  for (const std::string& a : {std::string("--connect"), address, std::string("--fp"), fp, std::string("--no-audio")}) {
    args.push_back(a);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<qz_test::HostProcess>(args, env, program);
}

// A loopback viewer that holds the host's one session: its control stream is open and the host
// has written its first record on it.
struct SessionHolder {
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-holder", .workers = 1});
  qz_test::ViewerLink link;
  std::optional<qz_net::quic::BiStream> control;

  explicit SessionHolder(qz_test::Banner banner) {
    auto held = runtime.block_on([](qz_test::Banner b) -> asio::awaitable<
                                                           std::pair<qz_test::ViewerLink, qz_net::quic::BiStream>> {
      auto v = co_await qz_test::connect_viewer(b);
      auto stream = co_await v.connection.open_bi();
      const std::vector<std::uint8_t> tag(1, 1);
      co_await stream.first.write_all(tag);
      (void)co_await qz_test::read_host_record(stream.second);
      co_return std::pair{std::move(v), std::move(stream)};
    }(banner));
    link = std::move(held.first);
    control.emplace(std::move(held.second));
  }
  ~SessionHolder() {
    link.connection.close(0, "done");
    link.endpoint.close(0, "done");
    control.reset();
    runtime.shutdown(std::chrono::seconds(5));
  }
};

// Without DISPLAY and WAYLAND_DISPLAY, and without --seconds, the window the viewer was started
// for cannot open: it says so on standard error, and the session is still served until SIGTERM.
TEST(ClientAgainstHost, NoDisplayAndNoSecondsSaysSoAndTheSessionRunsOn) {
  auto host = start_host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw"});
  auto client = start_client("127.0.0.1:" + std::to_string(host.banner.port), host.fingerprint, {});
  const auto said = client->line("E create event loop: ");
  ASSERT_TRUE(said) << client->all();
  EXPECT_EQ(*said, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set); the session runs without a window");
  for (;;) {
    auto l = client->line("O recv fps ");
    ASSERT_TRUE(l) << client->all();
    if (std::stod(l->substr(0, l->find('|'))) > 0) break;
  }
  client->signal(SIGTERM);
  EXPECT_EQ(client->wait(), 0) << client->all();
  // With --seconds no window is wanted, and nothing is said.
  auto bounded = start_client("127.0.0.1:" + std::to_string(host.banner.port), host.fingerprint, {"--seconds", "1"});
  EXPECT_EQ(bounded->wait(), 0) << bounded->all();
  EXPECT_EQ(bounded->all().find("create event loop"), std::string::npos) << bounded->all();
  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait(), 0) << host.process->all();
}

// A viewer the host refused, or that got no picture in its whole run, exits 1 with the reason
// the host gave (or, when it gave none, that no picture came): never 0 after showing nothing.
TEST(ClientAgainstHost, RefusedOrPicturelessRunsFailWithTheHostsReason) {
  struct Case {
    std::string name;
    std::vector<std::string> host_args;  // qz-host; empty: a loopback test host that sends no picture
    std::map<std::string, std::string> host_env;
    bool hold_session = false;  // a test viewer is served first
    bool real_desktop = false;  // the host shares an Xvfb screen, and qz-client runs as another user
    std::vector<std::string> client_args;
    std::string error;  // standard error's last line; "{port}" is the host's port; "..." ends a prefix
  };
  const Case cases[] = {
      {"no common encoder", {"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw", "--codec", "hevc"},
       {}, false, false, {"--seconds", "20"},
       "Error: session ended: host ended the session before any picture arrived: connection closed by peer: code 0, "
       "reason \"no common video encoder: encoder selection failed: NoCompatibleCandidate\""},
      {"capture unavailable", {"--capture", "--port", "0"}, {{"DISPLAY", ":999"}}, false, false, {"--seconds", "20"},
       "Error: session ended: host refused the connection: 127.0.0.1:{port}: connection closed by peer: code 1, reason "
       "\"호스트가 화면을 잡지 못하고 있습니다: ..."},
      {"no picture in the whole run", {}, {}, false, false, {"--seconds", "2"},
       "Error: session ended: no picture arrived within 2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<qz_test::Xvfb> x;
    if (c.real_desktop) {
      if (auto why = qz_test::Xvfb::missing()) {
        std::cerr << "skipped: " << c.name << ": " << *why << "\n";
        continue;
      }
      if (::geteuid() != 0) {
        std::cerr << "skipped: " << c.name << ": a viewer of another user needs root\n";
        continue;
      }
      x.emplace("640x480x24");
    }
    std::optional<Host> host;
    std::optional<qz_test::LoopbackHost> silent;
    std::string address, fp;
    if (c.host_args.empty()) {
      silent.emplace(qz_test::LoopbackHostOptions{.pictures = false});
      address = silent->address();
      fp = silent->fingerprint_hex();
    } else {
      auto env = c.host_env;
      if (x) env["DISPLAY"] = x->display();
      host.emplace(start_host(c.host_args, env));
      address = "127.0.0.1:" + std::to_string(host->banner.port);
      fp = host->fingerprint;
    }
    std::optional<SessionHolder> holder;
    if (c.hold_session) holder.emplace(host->banner);
    auto client = start_client(address, fp, c.client_args, c.real_desktop);
    EXPECT_EQ(client->wait(), 1) << client->all();
    std::optional<std::string> last;
    while (auto l = client->line("E ")) last = l;
    std::string expected = c.error;
    if (auto at = expected.find("{port}"); at != std::string::npos) {
      expected.replace(at, 6, std::to_string(host ? host->banner.port : silent->port()));
    }
    if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...") {
      expected.resize(expected.size() - 3);
      EXPECT_EQ(last.value_or("").substr(0, expected.size()), expected) << client->all();
    } else {
      EXPECT_EQ(last.value_or(""), expected) << client->all();
    }
    holder.reset();
    if (host) {
      host->process->signal(SIGTERM);
      EXPECT_EQ(host->process->wait(), 0) << host->process->all();
    }
  }
}

// A second qz-client joins a session another viewer holds: both are served by one encoder.
TEST(ClientAgainstHost, ASecondClientJoinsARunningSession) {
  auto host = start_host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw"});
  SessionHolder holder(host.banner);
  auto client = start_client("127.0.0.1:" + std::to_string(host.banner.port), host.fingerprint, {"--seconds", "3"});
  EXPECT_EQ(client->wait(), 0) << client->all();
  EXPECT_TRUE(client->line("O remote display: 640x360 pixels")) << client->all();
  auto joined = host.process->line("O viewer + 127.0.0.1:");
  ASSERT_TRUE(joined) << host.process->all();
  EXPECT_NE(joined->find("(now 2 connections)"), std::string::npos) << *joined;
  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait(), 0) << host.process->all();
}

// The person sharing a desktop reaches it with their own qz-client while another user's
// qz-client waits for approval: the own viewer is shown the desktop and ends its run as usual.
TEST(ClientAgainstHost, TheOwnViewerIsServedWhileAStrangerWaitsForApproval) {
  if (auto why = qz_test::Xvfb::missing()) GTEST_SKIP() << *why;
  if (::geteuid() != 0) GTEST_SKIP() << "a viewer of another user needs root";
  qz_test::Xvfb x("640x480x24");
  auto host = start_host({"--capture", "--port", "0", "--encoder", "sw"}, {{"DISPLAY", x.display()}});
  const std::string address = "127.0.0.1:" + std::to_string(host.banner.port);
  auto stranger = start_client(address, host.fingerprint, {"--seconds", "20"}, true);
  const auto dir = host.process->data_dir() / "approval-actions";
  const auto pid = static_cast<std::uint32_t>(host.process->pid());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto s = qz_test::approval::read_status(dir, pid);
    if (s && s->pending.size() == 1) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the stranger never waited\n" << host.process->all();
    std::this_thread::yield();
  }
  auto own = start_client(address, host.fingerprint, {"--seconds", "3"});
  EXPECT_EQ(own->wait(), 0) << own->all() << host.process->all();
  EXPECT_TRUE(own->line("O remote display: 640x480 pixels")) << own->all();
  auto still = qz_test::approval::read_status(dir, pid);
  EXPECT_EQ(still ? still->pending.size() : 0u, 1u) << "the stranger waited all along";
  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait(), 0) << host.process->all();
  (void)stranger->wait();
}

// A host told to stop with SIGTERM or SIGINT closes every viewer connection with its stop reason
// before it ends: a viewer being shown pictures prints that the host stopped and ends as an
// orderly close says (status 0), and a viewer still waiting for its session gets the same close.
TEST(ClientAgainstHost, StoppedHostClosesEveryViewerWithItsReason) {
  struct Case {
    int sig;
    bool waiting_viewer;  // a loopback viewer connected that has opened no stream yet
  };
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(::strsignal(c.sig) + std::string(c.waiting_viewer ? ", a viewer in admission" : ""));
    Host host = start_host({"--width", "640", "--height", "360", "--port", "0", "--encoder", "sw"});
    std::unique_ptr<qz_test::HostProcess> client;
    std::optional<qz_base::Runtime> rt;
    std::optional<qz_test::ViewerLink> waiting;
    if (c.waiting_viewer) {
      rt.emplace(qz_base::Runtime::multi_thread({.name = "qz-waiting", .workers = 1}));
      waiting.emplace(rt->block_on(qz_test::connect_viewer(host.banner)));
      ASSERT_TRUE(host.process->line("O client connected: ")) << host.process->all();
    } else {
      client = start_client("127.0.0.1:" + std::to_string(host.banner.port), host.fingerprint, {"--seconds", "60"});
      // Pictures are being shown: a statistics line with a non-zero rate.
      for (;;) {
        auto l = client->line("O recv fps ");
        ASSERT_TRUE(l) << client->all();
        if (std::stod(l->substr(0, l->find('|'))) > 0) break;
      }
    }
    host.process->signal(c.sig);
    EXPECT_EQ(host.process->wait(), 0) << host.process->all();
    if (client) {
      // The close reaches the viewer through its datagram reader or its control reader, whichever
      // notices first; either way it says that the host stopped.
      EXPECT_EQ(client->wait(), 0) << client->all();
      EXPECT_TRUE(client->line("O the host stopped (Linux host stopping)")) << client->all();
    } else {
      const auto why = rt->block_on(waiting->connection.closed());
      EXPECT_EQ(why.kind(), qz_net::quic::CloseKind::ApplicationClosed) << why.what();
      EXPECT_EQ(why.code(), 0u);
      EXPECT_EQ(why.reason(), "Linux host stopping");
      waiting->endpoint.close(0, "done");
      waiting.reset();
      rt->shutdown(std::chrono::seconds(5));
    }
  }
}

// The loopback test host serves file-transfer streams with the host's own server over its
// folder, behind a guard the test switches.
TEST(LoopbackTestHost, ServesFileTransferBehindASwitchedGuard) {
  qz_test::TempDir shared("qz-loopback-files");
  std::ofstream(shared.path() / "a.txt") << "abc";
  qz_test::LoopbackHostOptions options;
  options.pictures = false;
  options.file_root = shared.path().string();
  qz_test::LoopbackHost host(options);
  qz_test::Banner banner{host.port(), qz_base::parse_hex_array<32>(host.fingerprint_hex())};
  auto list = [](qz_net::quic::Connection& c) -> boost::asio::awaitable<std::string> {
    auto [send, recv] = co_await c.open_bi();
    const std::string json = R"({"version":1,"request":{"type":"list","path":""}})";
    std::vector<std::uint8_t> request{10, 0, 0, 0, static_cast<std::uint8_t>(json.size())};
    request.insert(request.end(), json.begin(), json.end());
    co_await send.write_all(request);
    co_await send.finish();
    const auto answer = co_await recv.read_to_end(65'540);
    co_return std::string(answer.begin() + 4, answer.end());
  };
  auto body = [&]() -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    auto v = co_await qz_test::connect_viewer(banner);
    auto control = co_await qz_test::open_control(v);
    const auto allowed = co_await list(v.connection);
    host.set_file_sharing(false);
    const auto revoked = co_await list(v.connection);
    v.connection.close(0, "done");
    v.endpoint.close(0, "done");
    co_return std::make_pair(allowed, revoked);
  };
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-viewer", .workers = 2});
  const auto [allowed, revoked] = rt.block_on(body());
  rt.shutdown(std::chrono::seconds(5));
  EXPECT_NE(allowed.find(R"("type":"listing")"), std::string::npos) << allowed;
  EXPECT_NE(allowed.find(R"("name":"a.txt")"), std::string::npos) << allowed;
  EXPECT_EQ(revoked, R"({"version":1,"response":{"type":"error","message":"file sharing grant revoked"}})");
}

}  // namespace
