// An `incoming` notice from the directory arms a real authenticated rendezvous on the host's
// media socket, and a viewer that holds the same grant proves the path with it. Hole-punch
// addresses must be public, so the test runs inside a network namespace it makes (and removes):
// loopback for the fake directory, and a veth pair (both ends inside) carrying the host's and the
// viewer's public addresses, which never leave the namespace. The outer test needs root and `ip`; it runs this
// binary again inside the namespace, where HostRendezvousInside does the work.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/reach.hpp"
#include "net/rendezvous.hpp"
#include "host/directory/registration.hpp"
#include "tests/fakes/directory.hpp"
#include "tests/harness/process.hpp"
#include "tests/line_sink.hpp"

namespace {

namespace asio = boost::asio;
namespace sc = qz_stream::signal_client;
namespace rv = qz_net::rendezvous;
using asio::ip::udp;

constexpr const char* kInnerVar = "QZ_HOST_RENDEZVOUS_NETNS_INNER";
constexpr const char* kHostIp = "100.128.57.10";
constexpr const char* kViewerIp = "100.128.57.20";
const std::string kToken = "00112233445566778899aabbccddeeff";

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(HostRendezvousNetns, IncomingArmsTheMediaSocket) {
  if (std::getenv(kInnerVar) != nullptr) GTEST_SKIP() << "this is the run inside the namespace";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  if (!qz_test::find_program("ip")) GTEST_SKIP() << "needs ip";
  const std::string ns = "qzrdv" + std::to_string(::getpid());
  if (run("ip netns add " + ns) != 0) GTEST_SKIP() << "ip netns is not available here";
  const std::string in = "ip -n " + ns + " ";
  const bool ready = run(in + "link set lo up") == 0 && run(in + "link add qzv0 type veth peer name qzv1") == 0 &&
                     run(in + "addr add " + kHostIp + "/24 dev qzv0") == 0 &&
                     run(in + "addr add " + kViewerIp + "/24 dev qzv0") == 0 && run(in + "link set qzv0 up") == 0 &&
                     run(in + "link set qzv1 up") == 0;
  int status = -1;
  if (ready) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    status = std::system(("ip netns exec " + ns + " env " + kInnerVar + "=1 QUENZEL_UPNP=0 " + self +
                          " --gtest_filter='HostRendezvousInside.*'")
                             .c_str());
  }
  run("ip netns del " + ns);
  ASSERT_TRUE(ready) << "could not set up the namespace";
  EXPECT_EQ(status, 0) << "the run inside the namespace failed";
}

TEST(HostRendezvousInside, IncomingArmsAndTheViewerProvesThePath) {
  if (std::getenv(kInnerVar) == nullptr) GTEST_SKIP() << "runs inside the namespace of HostRendezvousNetns";
  qz_base::ManualClock clock;
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-rdv-netns", .workers = 3});
  qz_test::Lines out, err;

  // The host's real media socket, and a viewer socket armed with the same grant.
  const auto identity = qz_net::Identity::generate();
  auto bound = qz_net::reach::HostEndpoints::bind_on(rt.handle(), udp::endpoint(asio::ip::make_address(kHostIp), 0),
                                                     std::nullopt, identity, std::nullopt, std::nullopt, clock);
  ASSERT_EQ(bound.reflexive.size(), 1u);
  const udp::endpoint host_addr = bound.reflexive[0].local_addr();
  udp::socket raw(asio::make_strand(rt.executor()));
  raw.open(udp::v4());
  raw.bind(udp::endpoint(asio::ip::make_address(kViewerIp), 40000));
  auto viewer = rv::UdpCarrier::open(rt.handle(), std::move(raw), clock);
  auto viewer_session = rv::start(viewer, kToken, rv::kViewerRole, {host_addr.address()}, {}, std::chrono::seconds(5), true);

  qz_test::FakeDirectory fake(qz_test::DirectoryCarrier::Ws);
  fake.script({
      qz_test::DirectoryStep::text(R"({"type":"registered","observed_addr":"127.0.0.1:5","accepts_telemetry":false})"),
      qz_test::DirectoryStep::text(fmt::format(
          R"({{"type":"incoming","viewer_ip":"{}","viewer_addr":"{}:40000","punch_token":"{}","punch_ttl_ms":3000}})",
          kViewerIp, kViewerIp, kToken)),
      qz_test::DirectoryStep::close(),
  });
  sc::RegisterHooks hooks;
  hooks.clock = &clock;
  hooks.out = out.sink();
  hooks.err = err.sink();
  hooks.upnp = [] { return false; };
  hooks.sessions = [] { return 0u; };
  qz_signal::HostAnnounce announce;
  announce.name = "desk";
  announce.fingerprint = identity.fingerprint_hex();
  announce.media_port = host_addr.port();
  announce.source = "synthetic";
  auto task = rt.spawn("register", sc::register_host(fake.address(), std::nullopt,
                                                     {sc::media_socket(bound.reflexive[0])}, nullptr, announce, hooks));
  ASSERT_TRUE(out.wait_for(fmt::format("direct rendezvous: authenticated media-socket checks to {}:40000", kViewerIp)))
      << fmt::format("{}", fmt::join(err.all(), "\n"));

  // The host introduced itself from its media socket; the viewer proved that path.
  auto proved = [&]() -> asio::awaitable<std::vector<udp::endpoint>> {
    auto got = co_await viewer_session.proved().wait_for([](const std::vector<udp::endpoint>& v) { return !v.empty(); });
    co_return got.value_or(std::vector<udp::endpoint>{});
  };
  EXPECT_EQ(rt.block_on(proved()), std::vector<udp::endpoint>{host_addr});
  const auto& socket = bound.reflexive[0].socket();
  auto entries = [&] {
    std::lock_guard lock(socket->rendezvous_lock());
    return socket->rendezvous_registry().entries().size();
  };
  EXPECT_EQ(entries(), 1u);

  // Past the grant's deadline the session is dropped and the socket's registry is empty again.
  ASSERT_TRUE(qz_test::run_clock_until(clock, [&] { return entries() == 0; }, std::chrono::milliseconds(250)));
  rt.block_on(task.join());
  viewer->close();
  bound.endpoints.close(0, "done");
}

}  // namespace
