// The support viewer's start: from the launch record to the "connected" event, against a real
// qz-host support window through the fake broker's mailbox. Two runs: in process on this machine
// (the host's direct candidates are its own interface addresses), and the real qz-client
// --support-viewer-stdin in a network namespace of a private LAN the bench makes (and removes),
// the host and the broker in the other (root, ip). Reported per run with the viewer's phase
// records (milliseconds each phase took, from its lifecycle log). Target: median under 3 s. The
// broker's 500 ms poll pause bounds each mailbox hop, so the start is about two to four such hops.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "client/admission/connect.hpp"
#include "net/gateway.hpp"
#include "stream/private_files.hpp"
#include "stream/hostlock.hpp"
#include "stream/support/broker.hpp"
#include "stream/support/exchange.hpp"
#include "stream/support/recent.hpp"
#include "tests/fakes/support_mailbox.hpp"
#include "tests/host/host_process.hpp"
#include "tests/support/support_netns.hpp"
#include "tests/support/support_viewer.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace asio = boost::asio;

constexpr std::string_view kPassword = "Ab3dE5gH7k";
constexpr std::string_view kEvent = "QUENZEL_SUPPORT_EVENT ";

// The phases' elapsed milliseconds in the log (completed ones only), summed by name.
std::map<std::string, double> phases_in(const std::filesystem::path& log) {
  std::map<std::string, double> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("event", "") != "startup_phase" || !j.value("completed", false)) continue;
    out[j.value("phase", "")] += j.value("elapsed_ms", 0.0);
  }
  return out;
}

void BM_LaunchToConnected(benchmark::State& state) {
  const auto profile = std::filesystem::temp_directory_path() / ("qz-bench-support-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", profile.c_str(), 1);
  ::setenv("QZ_STARTUP_TRACE", "1", 1);
  ::setenv("QUENZEL_UPNP", "0", 1);
  bool offerable = false;
  for (const auto& entry : qz_net::gateway::interface_addresses()) {
    offerable = offerable || rt::is_support_direct_candidate({entry.address, 40000});
  }
  if (!offerable) {
    state.SkipWithError("no interface address a descriptor may offer");
    return;
  }
  qz_base::Runtime runtime = qz_base::Runtime::multi_thread({.name = "qz-bench-sv", .workers = 2});
  std::map<std::string, double> phases;
  for (auto _ : state) {
    state.PauseTiming();
    qz_test::FakeSupportBroker broker;
    qz_test::SupportMailbox mailbox(broker);
    broker.script("enroll", {{200, R"({"public_id":"123456789012","install_id":"inst-1","generation":1})"}});
    broker.script("window/open", {{200, R"({"epoch":"epoch-1","expires_at":1893456000000})"}});
    broker.script("heartbeat", {{200, "{}"}});
    broker.script("window/close", {{200, "{}"}});
    qz_test::HostProcess host({"--support-host-stdin"}, {}, QZ_HOST_BIN, true);
    host.write_stdin(R"({"authority":")" + broker.authority() + R"(","password":")" + std::string(kPassword) + "\"}\n");
    for (;;) {
      auto line = host.line_within("O ", std::chrono::seconds(60));
      if (!line || line->rfind(kEvent, 0) == 0) break;
    }
    const auto dir = rt::private_dir();
    std::filesystem::remove(dir / rt::kLifecycleName);
    std::filesystem::remove(dir / rt::kRecentName);
    rt::ViewerState viewer;
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const std::string line = R"({"authority":")" + broker.authority() + R"(","public_id":"123456789012","password":")" +
                             std::string(kPassword) + R"(","viewer_token":")" + std::string(64, 'e') + "\"}\n";
    (void)::write(fds[1], line.data(), line.size());
    ::close(fds[1]);
    viewer.init({"--support-viewer-stdin"}, fds[0]);
    ::close(fds[0]);
    rt::ResumeCell resume;
    rt::ViewerConnectContext context;
    context.state = &viewer;
    context.resume = &resume;
    context.emit = [](const rt::SupportEvent&) {};
    std::string error;
    state.ResumeTiming();
    auto run = [&]() -> asio::awaitable<void> {
      try {
        auto [label, connection] = co_await rt::connect_viewer_inner(context);
        connection.close(0, "bench over");
      } catch (const qz_base::Error& e) {
        error = e.chain();
      }
    };
    runtime.block_on(run());
    state.PauseTiming();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    for (const auto& [name, ms] : phases_in(dir / rt::kLifecycleName)) phases[name] += ms;
    if (auto r = resume.get()) {
      std::lock_guard lock(r->state->mutex);
      r->state->connection = qz_net::quic::Connection();
    }
    host.write_stdin("x");
    (void)host.wait();
    state.ResumeTiming();
  }
  for (const auto& [name, ms] : phases) {
    state.counters[name + "_ms"] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
  }
  runtime.shutdown(std::chrono::seconds(10));
  std::error_code ignored;
  std::filesystem::remove_all(profile, ignored);
}
BENCHMARK(BM_LaunchToConnected)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The private LAN for the namespace run; the bench's thread joins the host's namespace when the
// run starts (the in-process run above comes first, on this machine).
struct Lan {
  std::string host = "qzsvb" + std::to_string(::getpid()) + "h";
  std::string viewer = "qzsvb" + std::to_string(::getpid()) + "v";
  std::string problem;
  Lan() {
    if (::geteuid() != 0) {
      problem = "needs root to make network namespaces";
      return;
    }
    if (!qz_test::support_netns::make_private_lan(host, viewer)) {
      problem = "could not make the LAN namespaces";
      return;
    }
    qz_test::support_netns::join_netns(host);
  }
  ~Lan() { qz_test::support_netns::remove_namespaces({viewer, host}); }
};

std::string client_binary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qz-client").string();
}

void BM_LaunchToConnectedInNamespaces(benchmark::State& state) {
  static Lan lan;
  if (!lan.problem.empty()) {
    state.SkipWithError(lan.problem.c_str());
    return;
  }
  std::map<std::string, double> phases;
  for (auto _ : state) {
    qz_test::FakeSupportBroker broker;
    qz_test::script_window(broker);
    qz_test::SupportMailbox mailbox(broker);
    qz_test::HostProcess host({"--support-host-stdin"}, {}, QZ_HOST_BIN, true);
    host.write_stdin(qz_test::launch_line(broker.authority()));
    if (!qz_test::read_banner(host) || !qz_test::next_event(host)) {
      state.SkipWithError("the support host did not publish its window");
      return;
    }
    // The viewer reaches the broker at the host's own loopback authority through a bridge.
    const std::string authority = broker.authority();
    const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
    qz_test::support_netns::LoopbackBridge bridge(lan.viewer, port);
    auto viewer = qz_test::support_netns::on_this_thread_in(lan.viewer, [] {
      return std::make_unique<qz_test::HostProcess>(
          std::vector<std::string>{"--support-viewer-stdin"},
          std::map<std::string, std::string>{
              {"QZ_STARTUP_TRACE", "1"}, {"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}},
          client_binary(), true);
    });
    const auto started = std::chrono::steady_clock::now();
    viewer->write_stdin(R"({"authority":")" + authority + R"(","public_id":"1234-5678-9012","password":")" +
                        std::string(qz_test::kSupportPassword) + R"(","viewer_token":")" + std::string(64, 'e') +
                        "\"}\n");
    const auto connected = qz_test::next_event(*viewer);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!connected || connected->find(R"("type":"connected")") == std::string::npos) {
      state.SkipWithError(("the viewer did not connect: " + viewer->all()).c_str());
      return;
    }
    for (const auto& [name, ms] : phases_in(viewer->data_dir() / "support-identity" / rt::kLifecycleName)) {
      phases[name] += ms;
    }
    viewer->signal(SIGTERM);
    (void)viewer->wait();
    host.write_stdin("x");
    (void)host.wait();
  }
  for (const auto& [name, ms] : phases) {
    state.counters[name + "_ms"] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
  }
}
BENCHMARK(BM_LaunchToConnectedInNamespaces)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
