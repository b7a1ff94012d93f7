// Address validation under load, on loopback: below the threshold of handshakes in progress a
// viewer connects as always; above it a new Initial is answered by a Retry that holds nothing, the
// viewer follows it and connects; tokens that do not hold are refused without state; Retry packets
// a client did not ask for change nothing.
//
// The forged handshakes are real client Initials sent by a socket that never answers: each holds a
// server handshake until its time-out, longer than any test here runs.
#include <gtest/gtest.h>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>

#include "base/clock.hpp"
#include "net/tests/quic_harness.hpp"
#include "tests/harness/hostile.hpp"

namespace qz_net {
namespace {

using namespace qz_net::testing;
using quic::CloseKind;
using quic::Connection;
using quic::ConnectionError;
using quic::Endpoint;
using quic::kRetryThreshold;
using quic::kRetryTokenLifetime;
using Datagram = std::vector<std::uint8_t>;

// Enough distinct forged Initials for two loaded servers in one test.
const std::vector<Datagram>& forged_initials() {
  static const std::vector<Datagram> all = qz_test::real_initials(test_identity().fingerprint(), 2 * kRetryThreshold + 8);
  return all;
}

ngtcp2_cid cid_of(const Datagram& bytes) {
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, bytes.data(), bytes.size());
  return c;
}

// A Retry packet of version 1 with a correct integrity tag for a client whose first Initial went
// to `odcid`.
Datagram make_retry(const Datagram& dcid, const Datagram& scid, const Datagram& odcid, const Datagram& token) {
  Datagram out(1500);
  const ngtcp2_cid d = cid_of(dcid), s = cid_of(scid), o = cid_of(odcid);
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(out.data(), out.size(), NGTCP2_PROTO_VER_V1, &d, &s, &o, token.data(), token.size());
  if (n < 0) throw std::runtime_error("cannot write a Retry");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// What a Retry carries besides its tag.
struct RetryParts {
  Datagram scid;
  Datagram token;
};

RetryParts parts_of(const Datagram& retry) {
  RetryParts p{qz_test::long_header_scid(retry), {}};
  const std::size_t token_at = 6 + retry[5] + 1 + p.scid.size();
  p.token.assign(retry.begin() + static_cast<std::ptrdiff_t>(token_at), retry.end() - 16);
  return p;
}

// The first Initial a client sent from its id `scid`, or nullptr.
const Datagram* first_initial_from(const std::vector<Datagram>& sent, const Datagram& scid) {
  for (const auto& d : sent) {
    if (!d.empty() && (d[0] & 0xb0) == 0x80 && qz_test::long_header_scid(d) == scid) return &d;
  }
  return nullptr;
}

// Makes a datagram from what the client has sent so far.
using Injected = std::function<Datagram(const std::vector<Datagram>& sent)>;

// A client's UDP socket that can rewrite the Retry packets it receives (re-sealed with a correct
// integrity tag, so that the client follows what the rewrite made) and hand the client datagrams
// of the test's own before what the network brings next.
class ClientSocket final : public quic::DatagramSocket {
 public:
  ClientSocket(asio::any_io_executor ex, std::shared_ptr<std::function<void(RetryParts&)>> on_retry,
               std::shared_ptr<std::deque<Injected>> injected, std::shared_ptr<std::vector<Datagram>> sent,
               std::shared_ptr<bool> retries_only)
      : inner_(ex, loopback()),
        on_retry_(std::move(on_retry)),
        injected_(std::move(injected)),
        sent_(std::move(sent)),
        retries_only_(std::move(retries_only)) {}

  asio::any_io_executor get_executor() override { return inner_.get_executor(); }
  udp::endpoint local_endpoint() const override { return inner_.local_endpoint(); }
  std::size_t try_receive(std::span<quic::RecvSlot> slots) override {
    std::size_t n = 0;
    while (n < slots.size() && !injected_->empty()) {
      const Datagram d = injected_->front()(*sent_);
      injected_->pop_front();
      std::copy(d.begin(), d.end(), slots[n].buffer.begin());
      slots[n].size = d.size();
      slots[n].from = peer_;
      ++n;
    }
    if (n > 0) return n;
    for (;;) {
      n = inner_.try_receive(slots);
      if (n == 0 || !*retries_only_) break;
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (!qz_test::is_retry(slots[i].buffer.first(slots[i].size))) continue;
        if (kept != i) {
          std::copy_n(slots[i].buffer.begin(), slots[i].size, slots[kept].buffer.begin());
          slots[kept].size = slots[i].size;
          slots[kept].from = slots[i].from;
        }
        ++kept;
      }
      if (kept > 0) {
        n = kept;
        break;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto& slot = slots[i];
      Datagram d(slot.buffer.begin(), slot.buffer.begin() + static_cast<std::ptrdiff_t>(slot.size));
      if (!*on_retry_ || !qz_test::is_retry(d)) continue;
      const Datagram to = qz_test::long_header_dcid(d);
      const Datagram* first = first_initial_from(*sent_, to);
      if (!first) continue;
      RetryParts p = parts_of(d);
      (*on_retry_)(p);
      const Datagram rebuilt = make_retry(to, p.scid, qz_test::long_header_dcid(*first), p.token);
      std::copy(rebuilt.begin(), rebuilt.end(), slot.buffer.begin());
      slot.size = rebuilt.size();
    }
    return n;
  }
  void async_wait_receive(std::function<void(boost::system::error_code)> h) override {
    if (!injected_->empty()) {
      asio::post(inner_.get_executor(), [h = std::move(h)] { h({}); });
      return;
    }
    inner_.async_wait_receive(std::move(h));
  }
  std::size_t try_send(std::span<const quic::SendItem> items) override {
    for (const auto& item : items) {
      sent_->emplace_back(item.data.begin(), item.data.end());
      peer_ = item.to;
    }
    return inner_.try_send(items);
  }
  void async_wait_send(std::function<void(boost::system::error_code)> h) override { inner_.async_wait_send(std::move(h)); }
  void close() override { inner_.close(); }

 private:
  quic::UdpSocket inner_;
  std::shared_ptr<std::function<void(RetryParts&)>> on_retry_;
  std::shared_ptr<std::deque<Injected>> injected_;
  std::shared_ptr<std::vector<Datagram>> sent_;
  std::shared_ptr<bool> retries_only_;
  udp::endpoint peer_;
};

struct Client {
  Endpoint endpoint;
  std::shared_ptr<std::function<void(RetryParts&)>> on_retry = std::make_shared<std::function<void(RetryParts&)>>();
  std::shared_ptr<std::deque<Injected>> injected = std::make_shared<std::deque<Injected>>();
  std::shared_ptr<std::vector<Datagram>> sent = std::make_shared<std::vector<Datagram>>();
  // Hears nothing but Retry packets: its handshakes follow a Retry, then stall.
  std::shared_ptr<bool> retries_only = std::make_shared<bool>(false);
};

Client make_client(asio::any_io_executor ex) {
  Client c;
  c.endpoint = Endpoint::open(
      std::make_unique<ClientSocket>(asio::make_strand(ex), c.on_retry, c.injected, c.sent, c.retries_only));
  c.endpoint.set_default_client_config(client_config(test_identity().fingerprint(), quic::TransportConfig{}));
  return c;
}

// A server whose token clock the test moves, with `forged` handshakes in progress.
struct Server {
  std::shared_ptr<qz_base::ManualClock> clock = std::make_shared<qz_base::ManualClock>();
  Endpoint endpoint;
  std::vector<Connection> pending;
};

asio::awaitable<Server> loaded_server(asio::any_io_executor ex, qz_test::RawSender& forger, std::size_t forged,
                                      std::size_t first = 0) {
  Server s;
  s.endpoint = Endpoint::open(std::make_unique<quic::UdpSocket>(asio::make_strand(ex), loopback()),
                              test_identity().server_config(quic::TransportConfig{}), s.clock);
  for (std::size_t i = 0; i < forged; ++i) forger.send(s.endpoint.local_address().port(), forged_initials()[first + i]);
  // Each is handed out by accept() once its first packet was taken: then it is in progress.
  for (std::size_t i = 0; i < forged; ++i) {
    auto c = co_await s.endpoint.accept();
    if (!c) throw std::runtime_error("the server took no forged handshake");
    s.pending.push_back(*c);
  }
  co_return s;
}

// The viewer's connection and the server's side of it (the next one the server hands out) carry
// a stream both ways.
asio::awaitable<Connection> exchange(Connection viewer, Endpoint& server, const Endpoint& viewer_endpoint) {
  auto incoming = co_await server.accept();
  if (!incoming) throw std::runtime_error("the server handed out no connection");
  co_await incoming->handshake();
  EXPECT_EQ(incoming->remote_address(), viewer_endpoint.local_address());
  auto [send, recv] = co_await viewer.open_bi();
  const Datagram hello{'h', 'i'};
  co_await send.write_all(hello);
  co_await send.finish();
  auto [peer_send, peer_recv] = co_await incoming->accept_bi();
  EXPECT_EQ(co_await peer_recv.read_to_end(16), hello);
  co_await peer_send.write_all(hello);
  co_await peer_send.finish();
  EXPECT_EQ(co_await recv.read_to_end(16), hello);
  co_return *incoming;
}

asio::awaitable<void> shut_all(std::vector<Endpoint> endpoints) {
  for (auto& e : endpoints) e.close(0, "");
  for (auto& e : endpoints) co_await e.wait_idle();
}

// Closes the endpoints and waits until each has let go of its connections. (A plain function: a
// braced list built inside a coroutine's co_await is one of the temporaries g++ 12 mishandles.)
template <class... E>
asio::awaitable<void> shut(E&... endpoints) {
  return shut_all(std::vector<Endpoint>{endpoints...});
}

TEST(QuicRetry, AtTheThresholdAViewerConnectsWithoutARetry) {
  qz_test::RawSender forger;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Server server = co_await loaded_server(ex, forger, kRetryThreshold);
    Client client = make_client(ex);
    Connection viewer = co_await client.endpoint.connect(server.endpoint.local_address());
    co_await exchange(viewer, server.endpoint, client.endpoint);
    const auto stats = co_await server.endpoint.stats();
    EXPECT_EQ(stats.retries_sent, 0u);
    EXPECT_EQ(stats.handshakes, kRetryThreshold);
    co_await shut(client.endpoint, server.endpoint);
  });
}

TEST(QuicRetry, AboveTheThresholdNewInitialsGetARetryAndTheViewerFollowsIt) {
  qz_test::RawSender forger;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Server server = co_await loaded_server(ex, forger, kRetryThreshold + 1);
    const auto port = server.endpoint.local_address().port();
    // More forged Initials: each gets one Retry to its own id and leaves nothing behind.
    constexpr std::size_t kMore = 8;
    std::vector<Datagram> asked;
    for (std::size_t i = 0; i < kMore; ++i) {
      const Datagram& d = forged_initials()[kRetryThreshold + 1 + i];
      asked.push_back(qz_test::long_header_scid(d));
      forger.send(port, d);
    }
    // The server answers on its own strand, which this coroutine shares: ask it until it has
    // answered them all. Each Retry leaves before its count goes up, so by then every one waits in
    // the forger's socket.
    auto stats = co_await server.endpoint.stats();
    while (stats.retries_sent < kMore) stats = co_await server.endpoint.stats();
    std::vector<Datagram> answered;
    forger.drain([&](std::span<const std::uint8_t> reply) {
      if (qz_test::is_retry(reply)) answered.push_back(qz_test::long_header_dcid(reply));
    });
    EXPECT_EQ(answered, asked);
    EXPECT_EQ(stats.retries_sent, kMore);
    EXPECT_EQ(stats.connections, kRetryThreshold + 1);
    EXPECT_EQ(stats.handshakes, kRetryThreshold + 1);

    Client client = make_client(ex);
    Connection viewer = co_await client.endpoint.connect(server.endpoint.local_address());
    co_await exchange(viewer, server.endpoint, client.endpoint);
    stats = co_await server.endpoint.stats();
    EXPECT_EQ(stats.retries_sent, kMore + 1);
    EXPECT_EQ(stats.tokens_refused, 0u);
    co_await shut(client.endpoint, server.endpoint);
  });
}

// What a Retry's token goes through before the viewer shows it, and whether the server takes it.
struct TokenCase {
  const char* name;
  std::function<void(RetryParts&, Server&, const RetryParts& other_client)> change;
  bool accepted;
};

TEST(QuicRetry, TokensThatDoNotHoldAreRefusedWithoutState) {
  const std::vector<TokenCase> cases = {
      {"as issued", [](RetryParts&, Server&, const RetryParts&) {}, true},
      {"shown just inside its lifetime",
       [](RetryParts&, Server& s, const RetryParts&) { s.clock->advance(kRetryTokenLifetime - std::chrono::milliseconds(1)); },
       true},
      {"expired", [](RetryParts&, Server& s, const RetryParts&) { s.clock->advance(kRetryTokenLifetime); }, false},
      {"issued to another port", [](RetryParts& p, Server&, const RetryParts& other) { p = other; }, false},
      {"one byte short", [](RetryParts& p, Server&, const RetryParts&) { p.token.pop_back(); }, false},
      {"one byte long", [](RetryParts& p, Server&, const RetryParts&) { p.token.push_back(0); }, false},
      {"one sealed byte changed", [](RetryParts& p, Server&, const RetryParts&) { p.token[20] ^= 1; }, false},
      {"only the marker byte", [](RetryParts& p, Server&, const RetryParts&) { p.token.resize(1); }, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    qz_test::RawSender forger;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Server server = co_await loaded_server(ex, forger, kRetryThreshold + 1);
      // Another viewer's token, taken from the Retry it got; it comes back with a broken one
      // instead (refused), so that nothing on the server knows the id the token was made for.
      Client other = make_client(ex);
      RetryParts others;
      *other.on_retry = [&](RetryParts& p) {
        others = p;
        p.token.back() ^= 1;
      };
      try {
        (void)co_await other.endpoint.connect(server.endpoint.local_address());
        ADD_FAILURE() << "a broken token was taken";
      } catch (const ConnectionError&) {
      }

      Client client = make_client(ex);
      *client.on_retry = [&](RetryParts& p) { tc.change(p, server, others); };
      const auto before = co_await server.endpoint.stats();
      std::optional<ConnectionError> refused;
      try {
        Connection viewer = co_await client.endpoint.connect(server.endpoint.local_address());
        co_await exchange(viewer, server.endpoint, client.endpoint);
      } catch (const ConnectionError& e) {
        refused = e;
      }
      const auto after = co_await server.endpoint.stats();
      EXPECT_EQ(after.retries_sent, before.retries_sent + 1);
      if (tc.accepted) {
        EXPECT_FALSE(refused) << refused->what();
        EXPECT_EQ(after.tokens_refused, before.tokens_refused);
      } else {
        EXPECT_TRUE(refused);
        if (refused) {
          EXPECT_EQ(refused->kind(), CloseKind::TransportClosed) << refused->what();
          EXPECT_EQ(refused->code(), NGTCP2_INVALID_TOKEN) << refused->what();
        }
        EXPECT_EQ(after.tokens_refused, before.tokens_refused + 1);
        EXPECT_EQ(after.connections, before.connections) << "the refusal kept state";
        EXPECT_EQ(after.handshakes, before.handshakes);
      }
      co_await shut(client.endpoint, other.endpoint, server.endpoint);
    });
  }
}

// Tokens are sealed with a key each endpoint makes when it starts: one from another endpoint (as
// from the same program before a restart) is refused, though it came from the same address.
TEST(QuicRetry, ATokenOfAnotherEndpointIsRefused) {
  qz_test::RawSender forger;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Server first = co_await loaded_server(ex, forger, kRetryThreshold + 1);
    Server second = co_await loaded_server(ex, forger, kRetryThreshold + 1, kRetryThreshold + 1);
    Client client = make_client(ex);
    RetryParts issued;
    *client.on_retry = [&](RetryParts& p) { issued = p; };
    co_await exchange(co_await client.endpoint.connect(first.endpoint.local_address()), first.endpoint,
                      client.endpoint);
    *client.on_retry = [&](RetryParts& p) { p = issued; };
    std::optional<ConnectionError> refused;
    try {
      (void)co_await client.endpoint.connect(second.endpoint.local_address());
    } catch (const ConnectionError& e) {
      refused = e;
    }
    EXPECT_TRUE(refused);
    if (refused) {
      EXPECT_EQ(refused->code(), NGTCP2_INVALID_TOKEN) << refused->what();
    }
    EXPECT_EQ((co_await second.endpoint.stats()).tokens_refused, 1u);
    co_await shut(client.endpoint, first.endpoint, second.endpoint);
  });
}

// Only clients that proved their address can fill the handshake table past the threshold; beyond
// its 64 slots a newcomer still takes the oldest attempt's place.
TEST(QuicRetry, ValidatedHandshakesBeyondTheSlotsTakeTheOldestOnesPlace) {
  constexpr std::size_t kSlots = 64;
  qz_test::RawSender forger;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Server server = co_await loaded_server(ex, forger, kRetryThreshold + 1);
    Client stalled = make_client(ex);
    *stalled.retries_only = true;
    const std::size_t more = kSlots - server.pending.size() + 1;
    for (std::size_t i = 0; i < more; ++i) {
      asio::co_spawn(
          ex,
          [e = stalled.endpoint, to = server.endpoint.local_address()]() -> asio::awaitable<void> {
            try {
              (void)co_await e.connect(to);
            } catch (const std::exception&) {
            }
          },
          asio::detached);
    }
    for (std::size_t i = 0; i < more; ++i) {
      auto c = co_await server.endpoint.accept();
      if (!c) throw std::runtime_error("the server took no validated handshake");
      EXPECT_EQ(c->remote_address(), stalled.endpoint.local_address());
      server.pending.push_back(*c);
    }
    const auto stats = co_await server.endpoint.stats();
    EXPECT_EQ(stats.handshakes, kSlots);
    EXPECT_EQ(stats.retries_sent, more);
    const auto dropped = server.pending.front().close_reason();
    EXPECT_TRUE(dropped);
    if (dropped) {
      EXPECT_STREQ(dropped->what(), "handshake dropped for a newer one (64 were running)");
    }
    EXPECT_FALSE(server.pending[1].close_reason());
    co_await shut(stalled.endpoint, server.endpoint);
  });
}

// Retry packets nobody asked for: to an endpoint that never sent an Initial (client or server),
// to a handshake with the wrong original id, and to a connection past its handshake. Each is
// dropped, and each endpoint goes on as before.
TEST(QuicRetry, RetriesNobodyAskedForChangeNothing) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = Endpoint::bind(ex, loopback(), test_identity().server_config(quic::TransportConfig{}));
    Client client = make_client(ex);
    const Datagram some_id(16, 0x5a), other_id(16, 0xa5), token(78, 0xb6);
    qz_test::RawSender attacker;
    attacker.send(client.endpoint.local_address().port(), make_retry(some_id, other_id, some_id, token));
    attacker.send(server.local_address().port(), make_retry(some_id, other_id, some_id, token));

    // The first thing the handshaking client hears is a Retry to its id, sealed for another
    // original id than its first Initial's.
    auto connecting = client.endpoint.connect(server.local_address());
    client.injected->push_back([&](const std::vector<Datagram>& sent) {
      return make_retry(qz_test::long_header_scid(sent.front()), other_id, some_id, token);
    });
    Connection viewer = co_await std::move(connecting);
    Connection served = co_await exchange(viewer, server, client.endpoint);

    // After the handshake, a Retry correctly sealed for the client's first Initial.
    client.injected->push_back([&](const std::vector<Datagram>& sent) {
      return make_retry(qz_test::long_header_scid(sent.front()), other_id, qz_test::long_header_dcid(sent.front()),
                        token);
    });
    const Datagram x{'x'}, y{'y'};
    auto [send, recv] = co_await viewer.open_bi();
    co_await send.write_all(x);
    co_await send.finish();
    auto [peer_send, peer_recv] = co_await served.accept_bi();
    const Datagram got_x = co_await peer_recv.read_to_end(16);
    EXPECT_EQ(got_x, x);
    co_await peer_send.write_all(y);
    co_await peer_send.finish();
    const Datagram got_y = co_await recv.read_to_end(16);
    EXPECT_EQ(got_y, y);
    EXPECT_TRUE(client.injected->empty());
    EXPECT_FALSE(viewer.close_reason());
    const auto stats = co_await server.stats();
    EXPECT_EQ(stats.connections, 1u);
    EXPECT_EQ(stats.retries_sent, 0u);
    EXPECT_EQ((co_await client.endpoint.stats()).connections, 1u);
    co_await shut(client.endpoint, server);
  });
}

}  // namespace
}  // namespace qz_net
