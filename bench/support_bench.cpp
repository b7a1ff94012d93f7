// A support viewer's start to its media stream served: qz-host --support-host-stdin in a
// network namespace of a private LAN the bench makes (and removes), the fake support broker on
// 127.0.0.1 beside it polled every 800 ms, and the tests' support viewer in the other namespace:
// from the viewer's "start" in the mailbox, through the host's challenge, the viewer's finish and
// the sealed descriptor, to the QUIC connection, the proof of admission and the first picture
// decoded. Target: median under 3 s. Needs root, ip and network namespaces.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "base/runtime.hpp"
#include "bench/host_program.hpp"
#include "tests/fakes/netns_join.hpp"
#include "tests/support/support_netns.hpp"
#include "tests/support/support_viewer.hpp"

namespace {

namespace asio = boost::asio;
namespace ns = qz_test::support_netns;

// The LAN for the whole run; the bench's main thread lives in the host's namespace.
struct Lan {
  std::string host = "qzsb" + std::to_string(::getpid()) + "h";
  std::string viewer = "qzsb" + std::to_string(::getpid()) + "v";
  std::string problem;
  Lan() {
    if (::geteuid() != 0) {
      problem = "needs root to make network namespaces";
      return;
    }
    if (!ns::make_private_lan(host, viewer)) {
      problem = "could not make the LAN namespaces";
      return;
    }
    ns::join_netns(host);
  }
  ~Lan() { ns::remove_namespaces({viewer, host}); }
};

Lan& lan() {
  static Lan made;
  return made;
}

// The session up to its first picture.
asio::awaitable<std::size_t> first_picture(qz_net::quic::Endpoint endpoint, asio::ip::udp::endpoint to,
                                           qz_net::Fingerprint fingerprint, const qz_test::SupportViewer& viewer) {
  qz_test::ViewerLink link{endpoint, {}};
  link.connection = co_await endpoint.connect(to);
  co_return co_await qz_test::support_session(std::move(link), fingerprint, viewer, 1);
}

void BM_SupportStartToMedia(benchmark::State& state) {
  Lan& l = lan();
  if (!l.problem.empty()) {
    state.SkipWithError(l.problem.c_str());
    return;
  }
  for (auto _ : state) {
    qz_test::FakeSupportBroker broker;
    qz_test::script_window(broker);
    qz_test::HostProcess host({"--support-host-stdin"}, {}, QZ_HOST_BIN, true);
    host.write_stdin(qz_test::launch_line(broker.authority()));
    const auto banner = qz_test::read_banner(host);
    if (!banner || !host.line_within("O QUENZEL_SUPPORT_EVENT ", std::chrono::seconds(30))) {
      state.SkipWithError("the support host did not publish its window");
      return;
    }
    auto runtime = qz_base::Runtime::multi_thread({.name = "support-viewer", .workers = 2});
    qz_net::quic::Endpoint endpoint = qz_test::netns::in_netns(l.viewer, [&] {
      return qz_net::quic::Endpoint::bind(runtime.executor(), {asio::ip::make_address(ns::kLanViewer), 0});
    });
    endpoint.set_default_client_config(qz_net::client_config(banner->fingerprint, qz_net::transport_config()));
    qz_test::SupportViewer viewer(std::string(qz_test::kSupportPassword), "attempt-1");

    const auto started = std::chrono::steady_clock::now();
    const auto envelope = qz_test::prove_through_mailbox(broker, viewer, {std::string(ns::kLanViewer) + ":40000"});
    if (!envelope) {
      state.SkipWithError("the host gave no descriptor");
      return;
    }
    const asio::ip::udp::endpoint to(asio::ip::make_address(ns::kLanHost), banner->port);
    const std::size_t pictures = runtime.block_on(first_picture(endpoint, to, banner->fingerprint, viewer));
    const auto served = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(served - started).count());
    if (pictures != 1) state.SkipWithError("no picture");
    host.write_stdin("x");
    (void)host.wait();
    (void)runtime.shutdown(std::chrono::seconds(5));
  }
}
BENCHMARK(BM_SupportStartToMedia)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
