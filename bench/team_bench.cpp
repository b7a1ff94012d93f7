// Team admission on loopback against the fake Team controller: from an established QUIC
// connection to the media stream the host accepts (grant request, frame, the host's consume,
// acknowledgement), and the controller requests on their own.
//
//   qz-bench-team --benchmark_filter=Admission   ms per admission (target: median under 25 ms)
//   qz-bench-team --benchmark_filter=Grant       ms per grant request of the viewer
//   qz-bench-team --benchmark_filter=Consume     ms per consume request of the host
#include <benchmark/benchmark.h>

#include "base/runtime.hpp"
#include "client/admission/admission.hpp"
#include "host/managed/admission.hpp"
#include "host/managed/tests/fixtures.hpp"
#include "net/identity.hpp"
#include "tests/fakes/team_controller.hpp"
#include "tests/harness/quic_pair.hpp"
#include "tests/managed/team_viewer.hpp"

namespace ms = qz_stream::managed_session;
namespace asio = boost::asio;

namespace {

const std::string kHostToken(64, 'a');
const std::string kViewerToken(64, 'b');

struct Setup {
  qz_test::FakeTeamController fake;
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-bench-team", .workers = 2});
  std::shared_ptr<ms::ManagedHostPolicy> host_policy;

  Setup() {
    fake.set_host_token(kHostToken);
    fake.set_viewer_token(kViewerToken);
    host_policy = qz_test::managed::policy(fake.http_address(), kHostToken);
  }
  ms::ViewerPolicyRef viewer_policy(const std::array<std::uint8_t, 32>& fp) {
    fake.set_target("ws-1", "host-1", ms::hex(fp), {"127.0.0.1:7000"});
    ms::ViewerCredentials c;
    c.authority = fake.http_address();
    c.viewer_token = kViewerToken;
    c.client = ms::http_client();
    return ms::ManagedViewerPolicy::selected(c, "ws-1", "host-1", fp);
  }
};

asio::awaitable<void> viewer_side(qz_net::quic::Connection conn, ms::ViewerPolicyRef policy) {
  (void)co_await ms::authenticate_viewer(conn, policy);
  auto media = co_await conn.open_bi();
  const std::array<std::uint8_t, 1> tag{1};
  co_await media.first.write_all(std::span<const std::uint8_t>(tag));
}

asio::awaitable<void> host_side(qz_net::quic::Connection conn, ms::PolicyRef policy) {
  auto first = co_await conn.accept_bi();
  (void)co_await ms::authenticate_host(std::move(first), conn, std::move(policy));
}

void Admission(benchmark::State& state) {
  Setup s;
  std::vector<double> ms_each;
  for (auto _ : state) {
    state.PauseTiming();
    qz_test::QuicPair pair;
    pair.open(s.rt);
    auto policy = s.viewer_policy(qz_net::sha256(pair.viewer.peer_certificates().at(0)));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto host = s.rt.spawn("host", host_side(pair.host, s.host_policy));
    s.rt.block_on(viewer_side(pair.viewer, policy));
    s.rt.block_on(host.join());
    ms_each.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    pair.close();
    state.ResumeTiming();
  }
  std::sort(ms_each.begin(), ms_each.end());
  if (!ms_each.empty()) state.counters["median_ms"] = ms_each[ms_each.size() / 2];
}
BENCHMARK(Admission)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

void Grant(benchmark::State& state) {
  Setup s;
  auto policy = s.viewer_policy({});
  const ms::IssueRequest request{"ws-1", "host-1", std::string(64, '1')};
  for (auto _ : state) benchmark::DoNotOptimize(ms::request_grant_blocking(*policy, request));
}
BENCHMARK(Grant)->Unit(benchmark::kMillisecond)->UseRealTime();

void Consume(benchmark::State& state) {
  Setup s;
  qz_test::team::ViewerKey key;
  const std::string binding(64, '7');
  for (auto _ : state) {
    state.PauseTiming();
    const auto grant = s.fake.issue_grant(key.public_key());
    ms::ConsumeRequest req;
    req.grant_id = grant.grant_id;
    req.grant_token = grant.grant_token;
    req.viewer_signature = key.sign(qz_test::team::signed_statement(grant.grant_id, "host-1", binding));
    req.channel_binding = binding;
    state.ResumeTiming();
    auto reply = s.rt.block_on(
        ms::post_json_typed_with_status<ms::ManagedLease>(s.host_policy, "/v2/host/session-grants/consume", req));
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(Consume)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
