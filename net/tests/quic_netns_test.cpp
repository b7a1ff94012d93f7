// QUIC across a lossy, delayed path between two network namespaces. The namespaces, the delay
// (30 ms round trip) and the loss (2% each way) are made by tests/netns/quic_loss.sh, which runs
// this test with their names in the environment; anywhere else the test skips.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "net/tests/quic_harness.hpp"

namespace qz_net {
namespace {

using namespace qz_net::testing;

TEST(QuicNetns, StreamsDatagramsAndClosesSurviveLossAndDelay) {
  const auto setup = netns_setup();
  if (!setup) GTEST_SKIP() << "needs the namespaces of tests/netns/quic_loss.sh (run as root)";
  run([&](auto ex) -> asio::awaitable<void> {
    auto transport = transport_config();
    auto server_ep = quic::Endpoint::open(socket_in_netns(setup->server_ns, asio::make_strand(ex), setup->server),
                                          test_identity().server_config(transport));
    auto client_ep = quic::Endpoint::open(
        socket_in_netns(setup->client_ns, asio::make_strand(ex), udp::endpoint(asio::ip::address_v4::any(), 0)));
    client_ep.set_default_client_config(client_config(test_identity().fingerprint(), transport));
    auto incoming = server_ep.accept();
    auto client = co_await client_ep.connect(server_ep.local_address());
    auto server = *co_await std::move(incoming);
    co_await server.handshake();

    // A reliable stream of 2 MiB arrives whole and in order despite the loss.
    std::vector<std::uint8_t> payload(2 << 20);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    auto [send, recv] = co_await client.open_bi();
    co_await send.write_all(payload);
    co_await send.finish();
    auto [ssend, srecv] = co_await server.accept_bi();
    const auto got = co_await srecv.read_to_end(4 << 20);
    EXPECT_EQ(got, payload);
    EXPECT_EQ(co_await send.stopped(), std::nullopt);

    // Media-sized datagrams: most arrive, none is corrupted, the connection stays up.
    constexpr int kDatagrams = 500;
    for (int i = 0; i < kDatagrams; ++i) {
      std::vector<std::uint8_t> d(1045, static_cast<std::uint8_t>(i));
      co_await client.send_datagram(std::move(d));
    }
    // A closing stream marks the end of the datagrams (it is retransmitted; they are not).
    auto marker = co_await client.open_uni();
    co_await marker.finish();
    auto marker_in = co_await server.accept_uni();
    (void)co_await marker_in.read_to_end(0);
    int arrived = 0;
    while (auto d = server.try_read_datagram()) {
      EXPECT_EQ(d->size(), 1045u);
      ++arrived;
    }
    EXPECT_GT(arrived, kDatagrams * 8 / 10);
    EXPECT_FALSE(client.close_reason().has_value());

    // The close code and reason cross the lossy path too.
    server.close(76, "managed controller unavailable");
    const auto seen = co_await client.closed();
    EXPECT_EQ(seen.kind(), quic::CloseKind::ApplicationClosed);
    EXPECT_EQ(seen.code(), 76u);
    EXPECT_EQ(seen.reason(), "managed controller unavailable");
  });
}

}  // namespace
}  // namespace qz_net
