// Loopback tests of the QUIC layer: handshake and pinning, streams, datagrams, closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "net/stun.hpp"
#include "net/tests/quic_harness.hpp"

namespace qz_net {
namespace {

using namespace qz_net::testing;
using namespace boost::asio::experimental::awaitable_operators;
using quic::BiStream;
using quic::CloseKind;
using quic::Connection;
using quic::ConnectionError;
using quic::Endpoint;
using quic::StreamError;
using quic::StreamErrorKind;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

struct Pair {
  Endpoint server_ep;
  Endpoint client_ep;
  Connection client;
  Connection server;
};

// A server on loopback presenting the test identity and a client connected to it.
asio::awaitable<Pair> connect_pair(asio::any_io_executor ex, quic::TransportConfig transport = {}) {
  Pair p;
  p.server_ep = Endpoint::bind(ex, loopback(), test_identity().server_config(transport));
  p.client_ep = Endpoint::bind(ex, loopback());
  p.client_ep.set_default_client_config(client_config(test_identity().fingerprint(), transport));
  auto incoming = p.server_ep.accept();
  p.client = co_await p.client_ep.connect(p.server_ep.local_address());
  auto accepted = co_await std::move(incoming);
  if (!accepted) throw std::runtime_error("server accepted nothing");
  p.server = *accepted;
  co_await p.server.handshake();
  co_return p;
}

template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const qz_base::Error& e) {
    return e.what();
  }
  return "";
}

TEST(QuicConnection, BidirectionalStreamCarriesDataBothWays) {
  run([](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    auto [send, recv] = co_await p.client.open_bi();
    // Bigger than one packet and than the default stream window's first credit, so flow
    // control and reassembly are both exercised.
    std::vector<std::uint8_t> payload(3 << 20);
    std::iota(payload.begin(), payload.end(), std::uint8_t{0});
    co_await send.write_all(payload);
    co_await send.finish();
    auto [ssend, srecv] = co_await p.server.accept_bi();
    auto got = co_await srecv.read_to_end(8 << 20);
    EXPECT_EQ(got, payload);
    co_await ssend.write_all(bytes_of("pong"));
    co_await ssend.finish();
    std::array<std::uint8_t, 4> reply{};
    co_await recv.read_exact(reply);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "pong");
    EXPECT_EQ(co_await recv.read_some(10), std::nullopt);
    EXPECT_EQ(co_await send.stopped(), std::nullopt);
  });
}

TEST(QuicConnection, ReadExactReportsHowMuchArrivedBeforeTheEnd) {
  run([](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    auto [send, recv] = co_await p.client.open_bi();
    co_await send.write_all(bytes_of("abc"));
    co_await send.finish();
    auto [ssend, srecv] = co_await p.server.accept_bi();
    std::array<std::uint8_t, 5> buf{};
    try {
      co_await srecv.read_exact(buf);
      ADD_FAILURE() << "read_exact of 5 bytes from a 3-byte stream succeeded";
    } catch (const StreamError& e) {
      EXPECT_EQ(e.kind(), StreamErrorKind::FinishedEarly);
      EXPECT_EQ(e.read(), 3u);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");
    }
  });
}

TEST(QuicConnection, ReadToEndRefusesMoreThanTheLimit) {
  run([](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    auto [send, recv] = co_await p.client.open_bi();
    co_await send.write_all(std::vector<std::uint8_t>(101, 7));
    co_await send.finish();
    auto [ssend, srecv] = co_await p.server.accept_bi();
    try {
      co_await srecv.read_to_end(100);
      ADD_FAILURE() << "read_to_end took 101 bytes with a limit of 100";
    } catch (const StreamError& e) {
      EXPECT_EQ(e.kind(), StreamErrorKind::TooLong);
    }
  });
}

TEST(QuicConnection, UnidirectionalStreamsBothWaysAndAcknowledgedWait) {
  run([](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    for (bool from_client : {true, false}) {
      Connection& a = from_client ? p.client : p.server;
      Connection& b = from_client ? p.server : p.client;
      auto send = co_await a.open_uni();
      co_await send.write_all(bytes_of("frame"));
      co_await send.finish();
      auto recv = co_await b.accept_uni();
      EXPECT_EQ(text_of(co_await recv.read_to_end(100)), "frame");
      // Every byte and the end were acknowledged: the wait ends without a stop code.
      EXPECT_EQ(co_await send.stopped(), std::nullopt) << "from_client=" << from_client;
    }
  });
}

TEST(QuicConnection, StopAndResetReachThePeerWithTheirCodes) {
  struct Case {
    const char* name;
    bool from_client;
    bool reset;  // reset by the sender, else stop by the receiver
  };
  for (const Case c : {Case{"client resets", true, true}, Case{"server resets", false, true},
                       Case{"server stops", true, false}, Case{"client stops", false, false}}) {
    SCOPED_TRACE(c.name);
    run([c](auto ex) -> asio::awaitable<void> {
      auto p = co_await connect_pair(ex);
      Connection& a = c.from_client ? p.client : p.server;
      Connection& b = c.from_client ? p.server : p.client;
      auto send = co_await a.open_uni();
      co_await send.write_all(bytes_of("x"));
      auto recv = co_await b.accept_uni();
      std::array<std::uint8_t, 1> one{};
      co_await recv.read_exact(one);
      if (c.reset) {
        send.reset(7);
        try {
          co_await recv.read_some(10);
          ADD_FAILURE() << "read after reset succeeded";
        } catch (const StreamError& e) {
          EXPECT_EQ(e.kind(), StreamErrorKind::Reset);
          EXPECT_EQ(e.code(), 7u);
        }
      } else {
        recv.stop(9);
        EXPECT_EQ(co_await send.stopped(), std::optional<std::uint64_t>(9));
      }
    });
  }
}

TEST(QuicConnection, DatagramsTravelBothWaysUpToTheExactLimit) {
  run([](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex, transport_config());
    for (bool from_client : {true, false}) {
      Connection& a = from_client ? p.client : p.server;
      Connection& b = from_client ? p.server : p.client;
      const auto max = a.max_datagram_size();
      if (!max) {
        ADD_FAILURE() << "no datagram size after the handshake";
        co_return;
      }
      EXPECT_GE(*max, 1045u);
      auto hello = bytes_of("hello");
      co_await a.send_datagram(hello);
      const auto got = co_await b.read_datagram();
      EXPECT_EQ(text_of(got), "hello");
      // The largest size the connection reports really goes through...
      std::vector<std::uint8_t> largest(*max, 0xAB);
      co_await a.send_datagram(largest);
      const auto big = co_await b.read_datagram();
      EXPECT_EQ(big.size(), *max);
      // ...and one byte more is refused loudly instead of being held back like congestion. (The
      // limit grows once path MTU discovery succeeds, so read it right before; nothing runs on
      // this single-threaded context in between.)
      const std::size_t now = a.max_datagram_size().value_or(0);
      const std::vector<std::uint8_t> oversized(now + 1, 0xAB);
      try {
        a.try_send_datagram(oversized);
        ADD_FAILURE() << "an oversized datagram was queued";
      } catch (const quic::DatagramError& e) {
        EXPECT_EQ(e.kind(), quic::DatagramErrorKind::TooLarge);
        EXPECT_EQ(e.max(), now);
      }
    }
    EXPECT_EQ(p.client.datagram_send_buffer_space(), 262'144u);
  });
}

TEST(QuicConnection, DatagramSendQueueHasAnExactCapacity) {
  run([](auto ex) -> asio::awaitable<void> {
    auto transport = transport_config();
    transport.datagram_send_buffer = 3000;
    auto p = co_await connect_pair(ex, transport);
    // From the strand's point of view nothing is sent until it runs, so three queued datagrams
    // of 1000 bytes fill the queue exactly and a fourth does not fit.
    std::vector<std::uint8_t> d(1000, 1);
    EXPECT_TRUE(p.client.try_send_datagram(d));
    EXPECT_TRUE(p.client.try_send_datagram(d));
    EXPECT_TRUE(p.client.try_send_datagram(d));
    const std::size_t space_after_three = p.client.datagram_send_buffer_space();
    const bool fourth = p.client.try_send_datagram(d);
    // The io_context runs on this thread only, so the strand cannot have drained the queue yet.
    EXPECT_EQ(space_after_three, 0u);
    EXPECT_FALSE(fourth);
    // The waiting send gets through once the queue drains.
    co_await p.client.send_datagram(d);
    for (int i = 0; i < 4; ++i) {
      const auto got = co_await p.server.read_datagram();
      EXPECT_EQ(got.size(), 1000u);
    }
  });
}

TEST(QuicConnection, DatagramsStillQueuedAtCloseAreDropped) {
  run([](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex, transport_config());
    const std::vector<std::uint8_t> d(1000, 3);
    while (p.client.try_send_datagram(d)) {
    }
    p.client.close(5, "bye");
    const auto seen = co_await p.server.closed();
    EXPECT_EQ(seen.code(), 5u);
    EXPECT_EQ(p.client.datagram_send_buffer_space(), 262'144u);
    try {
      p.client.try_send_datagram(d);
      ADD_FAILURE() << "a datagram was queued on a closed connection";
    } catch (const ConnectionError& e) {
      EXPECT_EQ(e.kind(), CloseKind::LocallyClosed);
    }
  });
}

TEST(QuicConnection, CloseCodeAndReasonAreReadableOnBothSides) {
  for (bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "client closes" : "server closes");
    run([client_closes](auto ex) -> asio::awaitable<void> {
      auto p = co_await connect_pair(ex);
      Connection& closer = client_closes ? p.client : p.server;
      Connection& peer = client_closes ? p.server : p.client;
      closer.close(77, "Linux desktop unavailable");
      const ConnectionError seen = co_await peer.closed();
      EXPECT_EQ(seen.kind(), CloseKind::ApplicationClosed);
      EXPECT_EQ(seen.code(), 77u);
      EXPECT_EQ(seen.reason(), "Linux desktop unavailable");
      const auto own = closer.close_reason();
      EXPECT_TRUE(own && own->kind() == CloseKind::LocallyClosed && own->code() == 77u &&
                  own->reason() == "Linux desktop unavailable");
      // Later operations fail with the same reason.
      try {
        co_await peer.open_bi();
        ADD_FAILURE() << "open_bi on a closed connection succeeded";
      } catch (const ConnectionError& e) {
        EXPECT_EQ(e.code(), 77u);
      }
    });
  }
}

// A wait for the close that loses a race is cancelled; however often a peer makes the host start
// and drop one (as each stream it opens may), the connection keeps only the waits still pending.
TEST(QuicConnection, CancelledWaitsForTheCloseDoNotPileUp) {
  run([](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    constexpr int kRaces = 5000;
    for (int i = 0; i < kRaces; ++i) {
      asio::steady_timer now(ex, std::chrono::steady_clock::duration::zero());
      auto first = co_await (p.server.closed() || now.async_wait(asio::use_awaitable));
      EXPECT_EQ(first.index(), 1u);
    }
    const auto stats = co_await p.server_ep.stats();
    EXPECT_LE(stats.close_waiters, 1u) << "after " << kRaces << " cancelled waits";
    // A wait started before the close still hears it.
    auto close = [](Connection c) -> asio::awaitable<void> {
      c.close(7, "done");
      co_return;
    };
    const ConnectionError heard = co_await (p.server.closed() && close(p.client));
    EXPECT_EQ(heard.code(), 7u);
  });
}

TEST(QuicConnection, PendingReadFailsWhenThePeerCloses) {
  run([](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    auto [send, recv] = co_await p.client.open_bi();
    co_await send.write_all(bytes_of("t"));
    auto [ssend, srecv] = co_await p.server.accept_bi();
    std::array<std::uint8_t, 4> buf{};
    p.client.close(3, "support admission cancelled");
    try {
      co_await srecv.read_exact(buf);
      ADD_FAILURE() << "read_exact succeeded on a closed connection";
    } catch (const ConnectionError& e) {
      EXPECT_EQ(e.kind(), CloseKind::ApplicationClosed);
      EXPECT_EQ(e.reason(), "support admission cancelled");
    }
  });
}

TEST(QuicConnection, ReleasingEveryHandleClosesWithCodeZero) {
  run([](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    p.client = Connection();
    const auto seen = co_await p.server.closed();
    EXPECT_EQ(seen.kind(), CloseKind::ApplicationClosed);
    EXPECT_EQ(seen.code(), 0u);
  });
}

TEST(QuicConnection, IdleConnectionTimesOutWhenThePeerFallsSilent) {
  run([](auto ex) -> asio::awaitable<void> {
    quic::TransportConfig transport;
    transport.max_idle_timeout = std::chrono::milliseconds(300);
    auto sock = std::make_unique<DroppingSocket>(asio::make_strand(ex), loopback());
    auto deaf = sock->deaf;
    auto server_ep = Endpoint::open(std::move(sock), test_identity().server_config(transport));
    auto client_ep = Endpoint::bind(ex, loopback());
    client_ep.set_default_client_config(client_config(test_identity().fingerprint(), transport));
    auto client = co_await client_ep.connect(server_ep.local_address());
    *deaf = true;
    const auto seen = co_await client.closed();
    EXPECT_EQ(seen.kind(), CloseKind::TimedOut);
  });
}

// Polls `done` every millisecond until it holds or `bound` passes; says which.
asio::awaitable<bool> holds_within(std::function<bool()> done, std::chrono::milliseconds bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// A connected pair on loopback with the media transport (or `transport`), whose server sends
// through a DroppingSocket the test can silence.
struct DroppingServerPair {
  std::shared_ptr<std::atomic<bool>> mute;
  std::shared_ptr<std::atomic<int>> drop_sends;
  std::shared_ptr<std::atomic<std::int64_t>> heal_at;
  Endpoint server_ep, client_ep;
  Connection client, server;
};
asio::awaitable<DroppingServerPair> connect_through_dropping_server(
    asio::any_io_executor ex, const quic::TransportConfig& transport = transport_config()) {
  auto sock = std::make_unique<DroppingSocket>(asio::make_strand(ex), loopback());
  auto mute = sock->mute;
  auto drop_sends = sock->drop_sends;
  auto heal_at = sock->heal_at;
  auto server_ep = Endpoint::open(std::move(sock), test_identity().server_config(transport));
  auto client_ep = Endpoint::bind(ex, loopback());
  client_ep.set_default_client_config(client_config(test_identity().fingerprint(), transport));
  auto incoming = server_ep.accept();
  auto client = co_await client_ep.connect(server_ep.local_address());
  auto accepted = co_await std::move(incoming);
  if (!accepted) throw std::runtime_error("server accepted nothing");
  Connection server = *accepted;
  co_await server.handshake();
  co_return DroppingServerPair{mute,         drop_sends,       heal_at, std::move(server_ep), std::move(client_ep),
                               std::move(client), std::move(server)};
}

// A close whose first sending is lost still reaches a peer that has nothing to send (and so
// never prompts the closing side to answer with the close again): without the repeats it would
// wait out its idle time-out and report a time-out instead of the code and reason.
TEST(QuicConnection, AnIdlePeerHearsACloseWhoseFirstSendingWasLost) {
  run([](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_through_dropping_server(ex);
    auto& [mute, drop_sends, heal_at, server_ep, client_ep, client, server] = p;
    // Both sides are quiet once nothing waits for an acknowledgement.
    EXPECT_TRUE(co_await holds_within([&] { return server.stats().bytes_in_flight == 0; }, std::chrono::seconds(3)))
        << "the server still had bytes in flight 3 s after the handshake";

    *drop_sends = 1;
    server.close(76, "managed controller unavailable");
    const auto started = std::chrono::steady_clock::now();
    const auto seen = co_await client.closed();
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(*drop_sends, 0) << "the close was never sent";
    EXPECT_EQ(seen.kind(), quic::CloseKind::ApplicationClosed) << "after " << waited.count() << " ms";
    EXPECT_EQ(seen.code(), 76u);
    EXPECT_EQ(seen.reason(), "managed controller unavailable");
  });
}

// The media connection (its controller, pacing, keep-alive and time-outs) sending datagrams as
// fast as its window lets them go, when everything it sends is lost for a while: until its
// window is spent and the send queue full, or for an outage of seconds (a Wi-Fi roam). The QUIC
// library arms no probe timeout for packets that hold only datagrams or a keep-alive PING, so
// only an acknowledged PING ends the stall, and it goes only while the window has room: if the
// datagrams, or the PINGs lost in the outage, take the window's last bytes, sending stops for
// good. Audio datagrams between video shards make packets of two datagrams, whose second one
// must not take those last bytes either.
struct DatagramMix {
  const char* name;
  std::vector<std::size_t> sizes;  // sent in turn
};
struct Outage {
  const char* name;
  // The silence lasts this long from its start, or when zero until the send queue fills and,
  // with `until_ping`, the window is spent so that a keep-alive PING goes into the silence.
  std::chrono::milliseconds length;
  bool until_ping;
};
using WindowLossCase = std::tuple<DatagramMix, Outage>;
void PrintTo(const DatagramMix& m, std::ostream* os) { *os << m.name; }
void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class DatagramWindowLoss : public ::testing::TestWithParam<WindowLossCase> {};

// How soon after the path heals datagrams flow again, from the sending connection's probe
// timeout (which holds its smoothed RTT, four times the RTT's variation and the peer's
// acknowledgement delay, as the QUIC library reckons it). First the stuck keep-alive's PING goes:
// a probe timeout, doubled for each PING that went into the silence (counting one more than were
// seen), and never past the larger of a probe timeout and half the keep-alive interval, where
// seconds of silence have taken it. Then the PING and its acknowledgement cross the path, the
// acknowledgement declares the silence's packets lost, and datagrams cross it: within two probe
// timeouts. Twice all that, for a loaded machine's late timers.
std::chrono::nanoseconds resume_bound(std::chrono::nanoseconds pto, std::chrono::milliseconds keep_alive,
                                      const Outage& outage, std::uint64_t pings_seen) {
  const auto longest = std::max<std::chrono::nanoseconds>(pto, keep_alive / 2);
  const auto doubled = pto * (std::int64_t{2} << std::min<std::uint64_t>(pings_seen, 16));
  const auto ping = outage.length.count() > 0 ? longest : std::min(longest, doubled);
  return 2 * (ping + 2 * pto);
}

TEST_P(DatagramWindowLoss, DatagramsFlowAgainSoonAfterThePathHeals) {
  const DatagramMix mix = std::get<0>(GetParam());
  const Outage outage = std::get<1>(GetParam());
  quic::TransportConfig transport = transport_config();
  // A media connection that hears nothing for its idle time-out ends, as it should: an outage
  // that long is only about the window when the time-out is longer.
  if (outage.length * 2 > transport.max_idle_timeout) transport.max_idle_timeout = outage.length * 2;
  std::int64_t silent_ms = 0, flowing_ms = 0;
  std::uint64_t pings_seen = 0;
  run([&](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_through_dropping_server(ex, transport);
    auto& [mute, drop_sends, heal_at, server_ep, client_ep, client, server] = p;

    auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto sender = [](Connection c, std::vector<std::size_t> sizes) -> asio::awaitable<void> {
      std::vector<std::vector<std::uint8_t>> datagrams;
      for (const std::size_t n : sizes) datagrams.emplace_back(n, 0x5A);
      try {
        for (std::size_t i = 0;; ++i) co_await c.send_datagram(datagrams[i % datagrams.size()]);
      } catch (const std::exception&) {
        // The connection closed: the test is over.
      }
    };
    auto reader = [](Connection c, std::shared_ptr<std::atomic<std::uint64_t>> n) -> asio::awaitable<void> {
      try {
        for (;;) {
          (void)co_await c.read_datagram();
          n->fetch_add(1);
        }
      } catch (const std::exception&) {
      }
    };
    asio::co_spawn(ex, sender(server, mix.sizes), asio::detached);
    asio::co_spawn(ex, reader(client, received), asio::detached);

    EXPECT_TRUE(co_await holds_within([&] { return received->load() >= 200; }, std::chrono::seconds(5)))
        << "the first 200 datagrams did not arrive within 5 s";
    const std::size_t largest = *std::max_element(mix.sizes.begin(), mix.sizes.end());
    const auto silenced = std::chrono::steady_clock::now();
    *mute = true;
    // The window is spent once datagrams are in flight and the send queue stays full.
    const bool spent = co_await holds_within(
        [&] { return server.stats().bytes_in_flight > 0 && server.datagram_send_buffer_space() < largest; },
        std::chrono::seconds(3));
    EXPECT_TRUE(spent) << "the send queue did not fill within 3 s of the path going silent";
    // A keep-alive PING shows as more in flight with no datagram sent: what only a PING can end
    // is a stall, and a window left without room for one never ends it.
    std::uint64_t pings = 0;
    quic::ConnectionStats last = server.stats();
    auto count_pings = [&] {
      const quic::ConnectionStats now = server.stats();
      if (now.datagrams_sent == last.datagrams_sent && now.bytes_in_flight > last.bytes_in_flight &&
          now.bytes_in_flight - last.bytes_in_flight < 100) {
        ++pings;
      }
      last = now;
    };
    if (outage.until_ping) {
      const bool pinged = co_await holds_within(
          [&] {
            count_pings();
            return pings > 0;
          },
          std::chrono::seconds(2));
      EXPECT_TRUE(pinged) << "no keep-alive PING went into the silence within 2 s of the send queue filling; window "
                          << server.stats().congestion_window << ", in flight " << server.stats().bytes_in_flight;
      *mute = false;
    } else if (outage.length.count() == 0) {
      *mute = false;
    } else {
      *heal_at = std::chrono::duration_cast<std::chrono::nanoseconds>((silenced + outage.length).time_since_epoch())
                     .count();
      // Both sides send now and then (keep-alives, their acknowledgements), so the path heals
      // within a keep-alive interval of the outage's end.
      const bool healed = co_await holds_within(
          [&] {
            count_pings();
            return !*mute;
          },
          outage.length + std::chrono::seconds(3));
      EXPECT_TRUE(healed) << "the path did not heal within 3 s of the outage's end: the server offered it no packet";
    }
    pings_seen = pings;
    const std::uint64_t before = received->load();
    const quic::ConnectionStats at_heal = server.stats();
    const auto healed = std::chrono::steady_clock::now();
    silent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(healed - silenced).count();
    // Past the idle time-out the connection would end, so nothing later counts as flowing again.
    const bool resumed = co_await holds_within([&] { return received->load() > before; }, transport.max_idle_timeout);
    const auto waited = std::chrono::steady_clock::now() - healed;
    flowing_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    const quic::ConnectionStats after = server.stats();
    EXPECT_TRUE(resumed) << "no datagram arrived within " << transport.max_idle_timeout.count()
                         << " ms of the path healing after " << silent_ms << " ms of silence; window "
                         << after.congestion_window << ", in flight " << after.bytes_in_flight;
    // The bound follows the server connection's own measure of the path: the round trip of the
    // PING that ends the stall is a sample too, so the larger probe timeout counts.
    const auto pto = std::max(at_heal.probe_timeout, after.probe_timeout);
    const auto bound = resume_bound(pto, *transport.keep_alive_interval, outage, pings);
    EXPECT_LT(waited, bound) << "datagrams flowed again only " << flowing_ms << " ms after the path healed; bound "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()
                             << " ms from a probe timeout of "
                             << std::chrono::duration_cast<std::chrono::microseconds>(pto).count()
                             << " us, smoothed RTT " << std::chrono::duration_cast<std::chrono::microseconds>(after.smoothed_rtt).count()
                             << " us, " << pings << " PINGs seen in the silence";
    client.close(0, "done");
    (void)co_await server.closed();
  });
  RecordProperty("silent_ms", std::to_string(silent_ms));
  RecordProperty("flowing_again_ms", std::to_string(flowing_ms));
  RecordProperty("pings_into_the_silence", std::to_string(pings_seen));
}

// Once the queue fills, or the first PING has gone, the path heals at once: a probe timeout and
// its backoff, well under the one-second keep-alive. After seconds of silence the stuck
// keep-alive has backed off to half a keep-alive interval.
INSTANTIATE_TEST_SUITE_P(
    QuicConnection, DatagramWindowLoss,
    ::testing::Combine(::testing::Values(DatagramMix{"Only1000Bytes", {1000}},
                                         DatagramMix{"AudioBetweenVideoShards", {200, 1045}}),
                       ::testing::Values(Outage{"UntilTheQueueFills", std::chrono::milliseconds(0), false},
                                         Outage{"UntilAPingGoesOut", std::chrono::milliseconds(0), true},
                                         Outage{"TwoSeconds", std::chrono::seconds(2), false},
                                         Outage{"FiveSeconds", std::chrono::seconds(5), false})),
    [](const ::testing::TestParamInfo<WindowLossCase>& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

TEST(QuicConnection, ExporterAgreesAcrossTheConnection) {
  run([](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    const auto a = co_await p.client.export_keying_material(32, "EXPORTER-quenzel-test", {});
    const auto b = co_await p.server.export_keying_material(32, "EXPORTER-quenzel-test", {});
    const auto other = co_await p.client.export_keying_material(32, "EXPORTER-quenzel-other", {});
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
  });
}

TEST(QuicConnection, ClientSeesTheServerCertificate) {
  run([](auto ex) -> asio::awaitable<void> {
    auto p = co_await connect_pair(ex);
    const auto chain = p.client.peer_certificates();
    EXPECT_EQ(chain.size(), 1u);
    if (!chain.empty()) {
      EXPECT_EQ(chain[0], test_identity().cert_der());
    }
    EXPECT_GT(p.client.rtt().count(), 0);
  });
}

TEST(QuicConnection, StunMessagesGoToTheirOwnerAndQuicStillWorks) {
  run([](auto ex) -> asio::awaitable<void> {
    std::vector<std::vector<std::uint8_t>> others;
    auto sock = std::make_unique<quic::UdpSocket>(asio::make_strand(ex), loopback(),
                                                  [&](std::span<const std::uint8_t> d, const udp::endpoint&) {
                                                    others.emplace_back(d.begin(), d.end());
                                                  });
    auto server_ep = Endpoint::open(std::move(sock), test_identity().server_config({}));
    auto client_ep = Endpoint::bind(ex, loopback());
    client_ep.set_default_client_config(client_config(test_identity().fingerprint(), {}));
    // A Binding request from another socket to the shared port.
    std::vector<std::uint8_t> stun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    stun.resize(20, 0x5A);
    udp::socket raw(ex, udp::endpoint(udp::v4(), 0));
    raw.send_to(asio::buffer(stun), server_ep.local_address());
    auto incoming = server_ep.accept();
    auto client = co_await client_ep.connect(server_ep.local_address());
    auto server = co_await std::move(incoming);
    co_await client.send_datagram(bytes_of("q"));
    co_await server->handshake();
    EXPECT_EQ(text_of(co_await server->read_datagram()), "q");
    EXPECT_EQ(others.size(), 1u);
    if (!others.empty()) {
      EXPECT_EQ(others[0], stun);
    }
  });
}

TEST(QuicConnection, OneConnectionServesManyCoroutinesOnManyThreads) {
  asio::thread_pool pool(4);
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair(ex, transport_config());
    // Server: echo every stream on its own coroutine.
    auto echo_all = [](Connection server) -> asio::awaitable<void> {
      for (;;) {
        BiStream s;
        try {
          s = co_await server.accept_bi();
        } catch (const qz_base::Error&) {
          co_return;
        }
        auto echo = [](BiStream s) -> asio::awaitable<void> {
          auto data = co_await s.second.read_to_end(1 << 20);
          co_await s.first.write_all(std::move(data));
          co_await s.first.finish();
        };
        asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(s)), asio::detached);
      }
    };
    asio::co_spawn(ex, echo_all(p.server), asio::detached);
    constexpr int kClients = 8;
    std::atomic<int> good{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < kClients; ++i) {
      auto one = [](Connection c, int i, std::atomic<int>& good) -> asio::awaitable<void> {
        std::vector<std::uint8_t> payload(64 * 1024 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
        auto [send, recv] = co_await c.open_bi();
        co_await send.write_all(payload);
        co_await send.finish();
        auto back = co_await recv.read_to_end(1 << 20);
        if (back == payload) good++;
        for (int k = 0; k < 50; ++k) {
          const std::vector<std::uint8_t> d(100, static_cast<std::uint8_t>(i));
          co_await c.send_datagram(d);
        }
      };
      done.push_back(asio::co_spawn(ex, one(p.client, i, good), asio::use_future));
    }
    std::size_t datagrams = 0;
    while (datagrams < kClients * 50) {
      (void)co_await p.server.read_datagram();
      ++datagrams;
    }
    for (auto& f : done) f.get();
    EXPECT_EQ(good.load(), kClients);
    p.client.close(0, "done");
    (void)co_await p.server.closed();
  };
  auto finished = asio::co_spawn(pool, body(), asio::use_future);
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  finished.get();
  pool.join();
}

TEST(StunClassifier, RecognisesOnlyWellFormedStun) {
  auto msg = [](std::uint8_t type0, std::uint16_t length, std::size_t total, bool cookie = true) {
    std::vector<std::uint8_t> d(total, 0);
    if (total >= 4) {
      d[0] = type0;
      d[1] = 0x01;
      d[2] = static_cast<std::uint8_t>(length >> 8);
      d[3] = static_cast<std::uint8_t>(length);
    }
    if (cookie && total >= 8) {
      d[4] = 0x21;
      d[5] = 0x12;
      d[6] = 0xA4;
      d[7] = 0x42;
    }
    return d;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool stun;
  };
  const Case cases[] = {
      {"binding request", msg(0x00, 0, 20), true},
      {"with attributes", msg(0x01, 8, 28), true},
      {"type byte 3", msg(0x03, 4, 24), true},
      {"type byte 4 (a QUIC short header can look like this)", msg(0x04, 0, 20), false},
      {"long header", msg(0xC0, 0, 20), false},
      {"no cookie", msg(0x00, 0, 20, false), false},
      {"length not the rest", msg(0x00, 4, 20), false},
      {"length not a multiple of 4", msg(0x00, 2, 22), false},
      {"too short", msg(0x00, 0, 19), false},
  };
  for (const auto& c : cases) EXPECT_EQ(qz_net::stun::is_stun_message(c.data), c.stun) << c.name;
}

}  // namespace
}  // namespace qz_net
