#include "net/stunsock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "net/identity.hpp"
#include "net/quic/endpoint.hpp"
#include "net/tests/quic_harness.hpp"
#include "net/tests/udp_fake.hpp"

namespace {

using qz_net::stun::TransactionId;
using qz_net::stunsock::Bytes;
using qz_net::stunsock::Endpoint;
using qz_net::stunsock::StunReply;
using qz_net::stunsock::StunSocket;
using qz_net::testing::LoopbackSocket;
namespace stun = qz_net::stun;
namespace turn = qz_net::turn;
namespace stunsock = qz_net::stunsock;
namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;

Endpoint ep(const char* addr, unsigned short port) { return Endpoint(ip::make_address(addr), port); }

// Collects the toolkit's console lines.
class Lines {
 public:
  Lines() {
    qz_base::log::set_sink([this](bool error, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back((error ? "E " : "O ") + line);
    });
  }
  ~Lines() { qz_base::log::set_sink(nullptr); }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A StunSocket on loopback with a fake relay server (a socket the test reads and writes), the
// reply channel's receiver and a manual clock.
class SocketFixture : public ::testing::Test {
 protected:
  void make(bool with_relay, bool with_credentials = true,
            std::optional<qz_base::RuntimeHandle> runtime = std::nullopt) {
    asio::ip::udp::socket inner(asio::make_strand(io_));
    inner.open(asio::ip::udp::v4());
    inner.bind(ep("127.0.0.1", 0));
    inner.non_blocking(true);
    auto [tx, rx] = qz_base::bounded_channel<StunReply>(stunsock::kReplyCapacity);
    replies_.emplace(std::move(rx));
    std::optional<Endpoint> target;
    if (with_relay) target = relay_.local();
    std::optional<stunsock::TurnRefresh> creds;
    if (with_relay && with_credentials) creds = stunsock::TurnRefresh("u", "p", "r", "n");
    socket_ = std::make_shared<StunSocket>(std::move(inner), target, std::move(tx), creds, clock_, std::move(runtime));
  }

  Endpoint local() const { return socket_->local_endpoint(); }

  // Everything the socket hands to QUIC right now.
  std::vector<std::pair<Endpoint, Bytes>> receive() {
    std::vector<std::vector<std::uint8_t>> buffers(8, std::vector<std::uint8_t>(2048));
    std::vector<qz_net::quic::RecvSlot> slots;
    for (auto& b : buffers) slots.push_back({std::span<std::uint8_t>(b), 0, {}});
    std::vector<std::pair<Endpoint, Bytes>> out;
    for (;;) {
      std::size_t n = socket_->try_receive(slots);
      for (std::size_t i = 0; i < n; ++i) {
        out.emplace_back(slots[i].from, Bytes(slots[i].buffer.begin(), slots[i].buffer.begin() + slots[i].size));
      }
      if (n < slots.size()) return out;
    }
  }

  std::vector<Bytes> forwarded() {
    std::vector<Bytes> out;
    for (;;) {
      auto r = replies_->try_recv();
      if (r.status != qz_base::RecvStatus::Value) return out;
      out.push_back(r.value->bytes);
    }
  }

  // A Data indication has the layout of a Send indication with another type.
  static Bytes data_indication(const Endpoint& peer, const Bytes& payload) {
    Bytes m = turn::send_indication(stun::new_transaction_id(), peer, payload);
    m[1] = 0x17;
    return m;
  }

  // What the fake relay server (or another loopback peer) received, one datagram.
  Bytes relay_read() { return read_from(relay_); }
  static Bytes read_from(const LoopbackSocket& from) {
    std::vector<std::uint8_t> buffer(4096);
    ssize_t n = ::recv(from.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  asio::io_context io_;
  qz_base::ManualClock clock_;
  LoopbackSocket relay_;
  LoopbackSocket peer_;
  LoopbackSocket stranger_;
  std::optional<qz_base::Receiver<StunReply>> replies_;
  std::shared_ptr<StunSocket> socket_;
};

Bytes binding_success(const Endpoint& mapped) {
  TransactionId id = stun::new_transaction_id();
  return turn::encode(0x0101, id, {{0x0020, stun::xor_encode(mapped, id)}}, nullptr);
}

TEST_F(SocketFixture, ReceivePathKeepsQuicAndTakesOutStunAndTurn) {
  make(/*with_relay=*/true);
  const Endpoint peer = peer_.local();
  ASSERT_TRUE(socket_->create_permission(peer.address()));
  (void)relay_read();  // the CreatePermission request
  socket_->set_stun_server(stranger_.local());

  Bytes quic_long = {0xC3, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0x40, 0x10};
  Bytes quic_40(40, 0x11);
  quic_40[0] = 0x40;
  Bytes cookie19 = binding_success(ep("1.2.3.4", 5));
  cookie19.resize(19);
  // A QUIC short header whose greased first byte looks like STUN but whose length does not.
  Bytes greased(60, 0x00);
  greased[0] = 0x01;
  greased[4] = 0x21;
  greased[5] = 0x12;
  greased[6] = 0xA4;
  greased[7] = 0x42;
  const Bytes inner_payload = {0x41, 1, 2, 3, 4};
  const Endpoint unpermitted = ep("127.0.0.2", 4000);
  const Bytes channel_data = {0x40, 0x00, 0x00, 0x04, 9, 9, 9, 9};

  struct Send {
    const char* name;
    const LoopbackSocket* from;
    Bytes bytes;
  };
  const std::vector<Send> sends = {
      {"QUIC long header from a peer", &peer_, quic_long},
      {"first byte 0x40 from a peer", &peer_, quic_40},
      {"19 bytes with the cookie", &peer_, cookie19},
      {"greased short header", &peer_, greased},
      {"binding success from a stranger (not the STUN server)", &peer_, binding_success(ep("9.9.9.9", 9))},
      {"binding success from the STUN server", &stranger_, binding_success(ep("8.8.8.8", 8))},
      {"data indication from the relay", &relay_, data_indication(peer, inner_payload)},
      {"data indication for an unpermitted peer", &relay_, data_indication(unpermitted, inner_payload)},
      {"channel data from the relay", &relay_, channel_data},
      {"data indication from a stranger", &peer_, data_indication(peer, inner_payload)},
  };
  for (const auto& s : sends) s.from->send(s.bytes, local());

  const std::vector<std::pair<Endpoint, Bytes>> expected = {
      {peer, quic_long}, {peer, quic_40}, {peer, cookie19}, {peer, greased}, {peer, inner_payload},
  };
  EXPECT_EQ(receive(), expected);
  // To the refresher: the STUN server's answer and the relay's unpermitted indication.
  const auto replies = forwarded();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], sends[5].bytes);
  EXPECT_EQ(replies[1], sends[7].bytes);
}

// The peer's side of a rendezvous, built from the same grant token: its introduction to `socket`.
Bytes introduction(const char* token, const qz_net::rendezvous::Nonce& nonce) {
  namespace rv = qz_net::rendezvous;
  const auto keys = rv::derive(rv::token_bytes(token));
  rv::Entry host;
  host.auth = keys.auth;
  host.role = rv::kHostRole;
  const auto p = rv::packet(keys.session, host, rv::kIntroduction, nonce, rv::Nonce{});
  return Bytes(p.begin(), p.end());
}

TEST_F(SocketFixture, RendezvousPacketsAreAnsweredInlineAndNeverReachQuic) {
  namespace rv = qz_net::rendezvous;
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-rv-sock", .workers = 1});
  make(/*with_relay=*/true, true, rt.handle());
  constexpr const char* kToken = "00112233445566778899aabbccddeeff";
  // The viewer's side on this socket: it only answers, and loopback peers are allowed here.
  auto session = rv::start(socket_, kToken, rv::kViewerRole, {peer_.local().address()}, {}, 5s, false);
  const rv::Nonce host_nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

  const Bytes intro = introduction(kToken, host_nonce);
  const Bytes stranger_grant = introduction("ffeeddccbbaa99887766554433221100", host_nonce);
  Bytes short_magic = {0x00, 'Q', 'Z', 'R'};
  const Bytes quic = {0x41, 1, 2, 3};
  struct Case {
    const char* name;
    const LoopbackSocket* from;
    Bytes bytes;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"introduction of the armed grant", &peer_, intro, true},
      {"introduction of an unknown grant", &peer_, stranger_grant, false},
      {"the bare magic", &peer_, short_magic, false},
      {"the same introduction again while the clock stands still (one answer per 100 ms)", &peer_, intro, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.from->send(c.bytes, local());
    peer_.send(quic, local());
    // Only the QUIC datagram goes on to the endpoint.
    EXPECT_EQ(receive(), (std::vector<std::pair<Endpoint, Bytes>>{{peer_.local(), quic}}));
    const Bytes reply = read_from(*c.from);
    if (!c.answered) {
      EXPECT_TRUE(reply.empty());
      continue;
    }
    // An answer straight to the source, echoing the host's nonce, never wrapped for the relay.
    ASSERT_EQ(reply.size(), 80u);
    EXPECT_EQ(reply[5], rv::kViewerRole);
    EXPECT_EQ(reply[6], rv::kAnswer);
    EXPECT_TRUE(std::equal(host_nonce.begin(), host_nonce.end(), reply.begin() + 36));
    EXPECT_TRUE(relay_read().empty());
  }
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(SocketFixture, RendezvousNeedsTheSocketsRuntimeAndAddsNothingWithoutIt) {
  namespace rv = qz_net::rendezvous;
  struct Case {
    const char* name;
    bool runtime_gone;  // false: the socket was made without one
    const char* error;
  };
  const Case cases[] = {
      {"no runtime", false, "media socket has no runtime for rendezvous tasks"},
      // The socket must not keep its runtime alive: the runtime's pending work holds the socket.
      {"runtime shut down", true, "media socket's runtime has shut down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtime_gone) {
      auto rt = qz_base::Runtime::multi_thread({.name = "qz-rv-gone", .workers = 1});
      make(/*with_relay=*/false, true, rt.handle());
    } else {
      make(/*with_relay=*/false);
    }
    try {
      (void)rv::start(socket_, "00112233445566778899aabbccddeeff", rv::kViewerRole, {peer_.local().address()}, {},
                      5s, false);
      ADD_FAILURE() << "armed without a runtime";
    } catch (const qz_base::Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_TRUE(socket_->rendezvous_registry().entries().empty());
  }
}

TEST_F(SocketFixture, PermissionsAgeOutButRelayedPeersStay) {
  make(/*with_relay=*/true);
  const Endpoint peer = peer_.local();
  const Endpoint same_ip_other_port = stranger_.local();  // 127.0.0.1 as well
  const Bytes payload = {0x42, 7};
  ASSERT_TRUE(socket_->create_permission(peer.address()));
  EXPECT_EQ(stun::message_type(relay_read()), 0x0008);

  clock_.advance(299s);
  relay_.send(data_indication(peer, payload), local());
  EXPECT_EQ(receive(), (std::vector<std::pair<Endpoint, Bytes>>{{peer, payload}}));

  clock_.advance(1s);  // the permission is 300 s old now
  relay_.send(data_indication(peer, payload), local());
  relay_.send(data_indication(same_ip_other_port, payload), local());
  // The peer that already came through the relay is still delivered; a new port of the IP is not.
  EXPECT_EQ(receive(), (std::vector<std::pair<Endpoint, Bytes>>{{peer, payload}}));
  EXPECT_EQ(socket_->relayed_peers(), std::vector<Endpoint>{peer});
}

TEST_F(SocketFixture, CreatePermissionIsSentOncePerMinuteWithValidIntegrity) {
  make(/*with_relay=*/true);
  const auto ip = ip::make_address("127.0.0.9");
  EXPECT_TRUE(socket_->create_permission(ip));
  const Bytes first = relay_read();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(stun::message_type(first), 0x0008);
  const auto key = turn::integrity_key("u", "r", "p");
  EXPECT_TRUE(stun::integrity_valid(first, std::span<const std::uint8_t>(key.data(), key.size())));
  auto attrs = turn::parse_attrs(first);
  ASSERT_TRUE(attrs);
  TransactionId id{};
  std::memcpy(id.data(), first.data() + 8, 12);
  EXPECT_EQ(stun::xor_mapped((*attrs)[0].value, id), Endpoint(ip, 0));

  EXPECT_FALSE(socket_->create_permission(ip));
  EXPECT_TRUE(relay_read().empty());
  clock_.advance(60s);
  EXPECT_TRUE(socket_->create_permission(ip));
  EXPECT_FALSE(relay_read().empty());
}

TEST_F(SocketFixture, CreatePermissionNeedsARelayAndCredentials) {
  make(/*with_relay=*/false);
  EXPECT_FALSE(socket_->create_permission(ip::make_address("127.0.0.9")));
  make(/*with_relay=*/true, /*with_credentials=*/false);
  EXPECT_FALSE(socket_->create_permission(ip::make_address("127.0.0.9")));
  EXPECT_TRUE(relay_read().empty());
}

TEST_F(SocketFixture, SendWrapsOnlyRelayedPeersAndTellsTheFirstOnce) {
  Lines lines;
  make(/*with_relay=*/true);
  const Endpoint peer = peer_.local();
  ASSERT_TRUE(socket_->create_permission(peer.address()));
  (void)relay_read();
  relay_.send(data_indication(peer, {0x40, 1}), local());
  // The relay server also reaches us as a peer: a transmit to it is never wrapped.
  relay_.send(data_indication(relay_.local(), {0x40, 2}), local());
  ASSERT_EQ(receive().size(), 2u);

  const Bytes a = {0x40, 0xAA}, b = {0x40, 0xBB}, c = {0x40, 0xCC}, d = {0x40, 0xDD};
  const Endpoint direct = stranger_.local();
  std::vector<qz_net::quic::SendItem> items = {
      {a, peer}, {b, relay_.local()}, {c, direct}, {d, peer}};
  EXPECT_EQ(socket_->try_send(items), items.size());

  // The relay server got: a Send indication for the peer, b unchanged, a Send indication.
  Bytes first = relay_read();
  ASSERT_EQ(stun::message_type(first), 0x0016);
  first[1] = 0x17;  // read it with the Data indication reader: the layouts are the same
  auto indication = turn::data_indication_from(first);
  ASSERT_TRUE(indication);
  EXPECT_EQ(indication->peer, peer);
  EXPECT_EQ(Bytes(indication->payload.begin(), indication->payload.end()), a);
  EXPECT_EQ(relay_read(), b);
  EXPECT_EQ(stun::message_type(relay_read()), 0x0016);
  // The direct destination got its datagram unchanged.
  std::vector<std::uint8_t> buffer(100);
  ssize_t n = ::recv(stranger_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 2), c);

  int sends = 0, datas = 0;
  for (const auto& line : lines.all()) {
    if (line.rfind("O TURN Send to ", 0) == 0) ++sends;
    if (line.rfind("O TURN Data from ", 0) == 0) ++datas;
  }
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(datas, 1);
  EXPECT_EQ(lines.all()[0], "O TURN Data from " + stun::to_text(peer));
  EXPECT_EQ(socket_->max_transmit_segments(), 1u);
}

TEST_F(SocketFixture, DescribesOnlyTheSocketAndTheRelay) {
  make(/*with_relay=*/true);
  EXPECT_EQ(socket_->describe(), "StunSocket { inner: " + stun::to_text(local()) +
                                     ", turn_target: " + stun::to_text(relay_.local()) + ", .. }");
  make(/*with_relay=*/false);
  EXPECT_EQ(socket_->describe(), "StunSocket { inner: " + stun::to_text(local()) + ", turn_target: none, .. }");
  EXPECT_GT(socket_->max_transmit_segments(), 1u);
}

// The media socket carries key-frame bursts: it asks for the media buffers like the plain QUIC
// socket, not the system default of about 208 KB. Root gets the full 8 MiB; anyone else what
// net.core.rmem_max allows (the kernel reports twice what it grants).
TEST_F(SocketFixture, MediaSocketAsksForTheMediaReceiveBuffer) {
  make(/*with_relay=*/false);
  int granted = 0;
  socklen_t len = sizeof granted;
  ASSERT_EQ(::getsockopt(socket_->inner().native_handle(), SOL_SOCKET, SO_RCVBUF, &granted, &len), 0);
  long limit = 8 << 20;
  if (::geteuid() != 0) {
    std::ifstream in("/proc/sys/net/core/rmem_max");
    long max = 0;
    if (in >> max) limit = std::min(limit, max);
  }
  EXPECT_GE(granted, 2 * limit);
}

// ---- a relayed QUIC peer and its path ---------------------------------------------------------

// A viewer's QUIC endpoint that reaches a host's media socket only through a relay the test
// plays: the relay wraps each viewer datagram into a Data indication for the host and unwraps the
// host's Send indications back to the viewer, counting them. The viewer's socket counts what
// reaches it from the host's own address, which a relayed host never uses.
struct RelayedPath {
  struct Counts {
    int sends_via_relay = 0;
    int direct_from_host = 0;
    // While set, the relay hands each viewer datagram to the host straight from the viewer's
    // address instead of wrapping it, as a viewer that moved off the relay sends it.
    bool direct_path = false;
  };

  // Counts the host's direct datagrams on their way to the viewer's endpoint.
  class ViewerSocket final : public qz_net::quic::DatagramSocket {
   public:
    ViewerSocket(asio::any_io_executor ex, std::shared_ptr<Counts> counts, Endpoint host)
        : inner_(ex, qz_net::testing::loopback()), counts_(std::move(counts)), host_(host) {}
    asio::any_io_executor get_executor() override { return inner_.get_executor(); }
    Endpoint local_endpoint() const override { return inner_.local_endpoint(); }
    std::size_t try_receive(std::span<qz_net::quic::RecvSlot> slots) override {
      const std::size_t n = inner_.try_receive(slots);
      for (std::size_t i = 0; i < n; ++i) {
        if (slots[i].from == host_) ++counts_->direct_from_host;
      }
      return n;
    }
    void async_wait_receive(std::function<void(boost::system::error_code)> h) override {
      inner_.async_wait_receive(std::move(h));
    }
    std::size_t try_send(std::span<const qz_net::quic::SendItem> items) override { return inner_.try_send(items); }
    void async_wait_send(std::function<void(boost::system::error_code)> h) override {
      inner_.async_wait_send(std::move(h));
    }
    void close() override { inner_.close(); }
    int fd() { return inner_.native().native_handle(); }

   private:
    qz_net::quic::UdpSocket inner_;
    std::shared_ptr<Counts> counts_;
    Endpoint host_;
  };

  explicit RelayedPath(asio::any_io_executor ex) : relay(ex) {
    relay.open(ip::udp::v4());
    relay.bind(ep("127.0.0.1", 0));
    ip::udp::socket inner(asio::make_strand(ex));
    inner.open(ip::udp::v4());
    inner.bind(ep("127.0.0.1", 0));
    inner.non_blocking(true);
    auto [tx, rx] = qz_base::bounded_channel<StunReply>(stunsock::kReplyCapacity);
    replies.emplace(std::move(rx));
    host_socket = std::make_shared<StunSocket>(std::move(inner), relay.local_endpoint(), std::move(tx),
                                               stunsock::TurnRefresh("u", "p", "r", "n"), clock);
    host = qz_net::quic::Endpoint::open(StunSocket::for_endpoint(host_socket),
                                        qz_net::testing::test_identity().server_config(qz_net::quic::TransportConfig{}));
    auto socket = std::make_unique<ViewerSocket>(asio::make_strand(ex), counts, host_socket->local_endpoint());
    viewer_socket = socket.get();
    viewer = qz_net::quic::Endpoint::open(std::move(socket));
    viewer.set_default_client_config(
        qz_net::client_config(qz_net::testing::test_identity().fingerprint(), qz_net::quic::TransportConfig{}));
    host_socket->create_permission(viewer.local_address().address());
  }

  Endpoint host_address() const { return host_socket->local_endpoint(); }
  // Sends `bytes` to the host from the viewer's own address, past the viewer's endpoint.
  void from_viewer_address(const Bytes& bytes) {
    const Endpoint to = host_address();
    (void)::sendto(viewer_socket->fd(), bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }

  // The relay: viewer datagrams go to the host as Data indications, the host's Send indications
  // go to the viewer unwrapped; anything else the host sends the relay (its permission
  // requests) is left unanswered.
  asio::awaitable<void> run_relay() {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      Endpoint from;
      boost::system::error_code ec;
      const std::size_t n =
          co_await relay.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      Bytes datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (from == viewer.local_address()) {
        if (counts->direct_path) {
          from_viewer_address(datagram);
        } else {
          Bytes indication = turn::send_indication(stun::new_transaction_id(), from, datagram);
          indication[1] = 0x17;  // a Data indication has the layout of a Send indication
          relay.send_to(asio::buffer(indication), host_address(), 0, ec);
        }
      } else if (from == host_address() && stun::message_type(datagram) == 0x0016) {
        datagram[1] = 0x17;  // read with the Data indication reader: the layouts are the same
        if (auto indication = turn::data_indication_from(datagram)) {
          ++counts->sends_via_relay;
          relay.send_to(asio::buffer(indication->payload.data(), indication->payload.size()), indication->peer, 0, ec);
        }
      }
    }
  }

  // Waits until the host's socket has classified everything sent to it before this call: a STUN
  // answer from the relay, sent last, reaches the socket's reply channel.
  asio::awaitable<void> host_has_read() {
    const Bytes marker = binding_success(ep("127.0.0.1", 9));
    boost::system::error_code ec;
    relay.send_to(asio::buffer(marker), host_address(), 0, ec);
    co_await until([&] { return replies->try_recv().status == qz_base::RecvStatus::Value; },
                   "the host's socket to read the relay's STUN answer");
  }

  // Polls `done` on the test's context until it holds, for at most 5 s.
  asio::awaitable<void> until(std::function<bool()> done, const std::string& what) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "waited 5 s for " << what << "; saw " << counts->sends_via_relay
                      << " Send indications and " << counts->direct_from_host << " direct datagrams";
        co_return;
      }
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  qz_base::ManualClock clock;
  ip::udp::socket relay;
  std::optional<qz_base::Receiver<StunReply>> replies;
  std::shared_ptr<StunSocket> host_socket;
  qz_net::quic::Endpoint host;
  ViewerSocket* viewer_socket = nullptr;
  qz_net::quic::Endpoint viewer;
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
};

// A relayed peer's connection leaves the relay only for a packet the QUIC layer accepted for it
// from the peer's own address, and goes back once its accepted packets come through the relay
// again; any other datagram from that address, whoever wrote it, changes nothing.
TEST(RelayedPeerPath, OnlyAnAcceptedPacketMovesAConnectionOffTheRelay) {
  enum class Step { OneByte, UnknownConnection, Accepted, AcceptedThenRelayedAgain };
  struct Case {
    const char* name;
    Step step;
    bool direct;  // the host's next transmit goes straight to the viewer
  };
  const std::vector<Case> cases = {
      {"a one-byte datagram", Step::OneByte, false},
      {"a datagram with an unknown connection id", Step::UnknownConnection, false},
      {"a packet the endpoint accepted for the connection", Step::Accepted, true},
      {"an accepted packet through the relay after it", Step::AcceptedThenRelayedAgain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qz_net::testing::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      RelayedPath path(ex);
      auto relay_done = std::make_shared<bool>(false);
      asio::co_spawn(ex, path.run_relay(), [relay_done](std::exception_ptr) { *relay_done = true; });
      auto accepting = path.host.accept();
      auto viewer = co_await path.viewer.connect(path.relay.local_endpoint());
      auto served = co_await std::move(accepting);
      if (!served) throw std::runtime_error("the host handed out no connection");
      co_await served->handshake();
      // Streams both ways, through the relay.
      auto [viewer_send, viewer_recv] = co_await viewer.open_bi();
      const Bytes hello{'h', 'i'};
      co_await viewer_send.write_all(hello);
      auto [host_send, host_recv] = co_await served->accept_bi();
      auto got = co_await host_recv.read_some(16);
      EXPECT_TRUE(got);
      EXPECT_EQ(path.counts->direct_from_host, 0);
      EXPECT_GT(path.counts->sends_via_relay, 0);

      switch (c.step) {
        case Step::OneByte: path.from_viewer_address(Bytes{0x40}); break;
        case Step::UnknownConnection: {
          Bytes packet(40, 0x5a);
          packet[0] = 0x40;  // a short header for a connection id the host never issued
          path.from_viewer_address(packet);
          break;
        }
        case Step::Accepted:
        case Step::AcceptedThenRelayedAgain: {
          path.counts->direct_path = true;
          co_await viewer_send.write_all(hello);
          co_await path.until([&] { return path.counts->direct_from_host > 0; },
                              "the host's answer to the viewer's direct packet");
          if (c.step == Step::AcceptedThenRelayedAgain) {
            path.counts->direct_path = false;
            co_await viewer_send.write_all(hello);
            // Both greetings arrived, the last through the relay.
            std::array<std::uint8_t, 4> both{};
            co_await host_recv.read_exact(both);
          }
          break;
        }
      }
      co_await path.host_has_read();
      // The host's next transmit: data on its stream.
      const int direct = path.counts->direct_from_host;
      const int relayed = path.counts->sends_via_relay;
      co_await host_send.write_all(hello);
      co_await path.until(
          [&] { return path.counts->direct_from_host > direct || path.counts->sends_via_relay > relayed; },
          "the host's next transmit");
      if (c.direct) {
        EXPECT_GT(path.counts->direct_from_host, direct) << "the next transmit went through the relay";
      } else {
        EXPECT_EQ(path.counts->direct_from_host, direct) << "the next transmit went straight to the viewer";
        EXPECT_GT(path.counts->sends_via_relay, relayed);
      }
      boost::system::error_code ec;
      path.relay.close(ec);
      co_await path.until([&] { return *relay_done; }, "the relay to stop");
      viewer.close(0, "done");
      path.host.close(0, "done");
      path.viewer.close(0, "done");
      co_await path.viewer.wait_idle();
      co_await path.host.wait_idle();
    });
  }
}

TEST(AddressClasses, PublicAndPunchTables) {
  struct Case {
    const char* ip;
    bool is_public;
    bool punch;
  };
  const std::vector<Case> cases = {
      {"100.63.255.255", true, true}, {"100.64.0.1", false, false},  {"100.128.0.1", true, true},
      {"172.32.0.1", true, true},     {"172.16.0.1", false, false},  {"192.0.1.1", true, false},
      {"192.88.99.1", true, false},   {"192.88.98.1", true, true},   {"223.255.255.255", true, true},
      {"224.0.0.1", false, false},    {"127.0.0.1", false, false},   {"10.0.0.5", false, false},
      {"::ffff:10.0.0.1", false, false}, {"::ffff:8.8.8.8", true, false}, {"fe80::1", false, false},
      {"fec0::1", true, false},       {"2002::1", true, false},      {"2001:db8::1", false, false},
      {"2001:1ff::1", true, false},   {"2001:200::1", true, true},   {"3fff::1", true, false},
      {"4000::1", true, false},       {"fc00::1", false, false},     {"::1", false, false},
      {"::", false, false},           {"ff02::1", false, false},     {"2600::1", true, true},
  };
  for (const auto& c : cases) {
    const auto ip = ip::make_address(c.ip);
    EXPECT_EQ(stunsock::is_public_ip(ip), c.is_public) << c.ip;
    EXPECT_EQ(stunsock::is_punch_ip(ip), c.punch) << c.ip;
  }
}

// Binding without STUN and without a relay starts no refresher and publishes nothing.
TEST(Bind, WithNeitherStunNorRelayNothingIsPublished) {
  qz_base::ManualClock clock;  // outlives the runtime, whose tasks sleep on it
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 1});
  auto bound = stunsock::bind_with_turn_to_mode(runtime.handle(), ep("127.0.0.1", 0), std::nullopt, std::nullopt,
                                                false, clock);
  EXPECT_EQ(bound.reflexive.current(), std::nullopt);
  EXPECT_EQ(bound.turn.current(), std::nullopt);
  EXPECT_EQ(runtime.block_on(bound.turn.relayed.changed()), std::nullopt);
  EXPECT_EQ(bound.reflexive.local_addr().address(), ip::make_address("127.0.0.1"));
  EXPECT_NE(bound.reflexive.local_addr().port(), 0);
  EXPECT_EQ(clock.sleepers(), 0u);
  // Private addresses get no permission, and nothing is printed for them.
  Lines lines;
  bound.turn.create_permission(ip::make_address("10.0.0.5"));
  EXPECT_TRUE(lines.all().empty());
}

TEST(Bind, FailuresOfStunAndTurnAreReportedAndBindingGoesOn) {
  Lines lines;
  qz_base::ManualClock clock;  // outlives the runtime, whose tasks sleep on it
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 1});
  // A STUN text without a port, a relay text of the wrong family and one without a port: every
  // one fails at once, without anything sent anywhere.
  turn::TurnConfig relay("[::1]:3478", "u", "p", {"no-port"});
  auto bound = stunsock::bind_with_turn_to_mode(runtime.handle(), ep("127.0.0.1", 0), std::string("stun-no-port"),
                                                relay, false, clock);
  EXPECT_EQ(bound.reflexive.current(), std::nullopt);
  EXPECT_EQ(bound.turn.current(), std::nullopt);
  EXPECT_EQ(bound.socket->turn_target(), std::nullopt);
  EXPECT_EQ(lines.all(), (std::vector<std::string>{
                             "E no reflexive address from stun-no-port: invalid socket address syntax",
                             "E no TURN allocation from [::1]:3478: [::1]:3478 resolved to no address of the right family",
                             "E no TURN allocation from no-port: invalid socket address syntax",
                         }));
}

TEST(Bind, BindErrorsAreReturned) {
  auto runtime = qz_base::Runtime::multi_thread({.name = "qz-test", .workers = 1});
  LoopbackSocket taken;
  try {
    stunsock::bind_with_turn_to_mode(runtime.handle(), taken.local(), std::nullopt, std::nullopt, false);
    FAIL() << "bound a port in use";
  } catch (const qz_base::IoError& e) {
    EXPECT_EQ(e.kind(), qz_base::IoKind::AddrInUse);
  }
}

}  // namespace
