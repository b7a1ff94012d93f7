#include "net/rendezvous.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>

#include "base/bounded_wait.hpp"
#include "base/parse.hpp"
#include "base/runtime.hpp"
#include "tests/fakes/router_env.hpp"

namespace {

namespace rv = qz_net::rendezvous;
namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using rv::Endpoint;
using rv::IpAddress;
using rv::Packet;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";

Endpoint ep(const char* a, unsigned short p) { return Endpoint(ip::make_address(a), p); }
IpAddress addr(const char* a) { return ip::make_address(a); }

// A media socket stand-in: the registry under its lock, and the datagrams it was asked to send.
class FakeCarrier final : public rv::Carrier {
 public:
  FakeCarrier(qz_base::ManualClock& clock, qz_base::RuntimeHandle rt) : clock_(clock), rt_(std::move(rt)) {}
  std::mutex& rendezvous_lock() override { return lock_; }
  rv::Registry& rendezvous_registry() override { return registry_; }
  void send_direct(const Endpoint& to, rv::ByteView bytes) override {
    std::lock_guard lock(sent_mutex_);
    Packet p{};
    std::copy(bytes.begin(), bytes.end(), p.begin());
    sent_.emplace_back(to, p);
    cv_.notify_all();
  }
  qz_base::Clock& clock() override { return clock_; }
  qz_base::RuntimeHandle runtime() override { return rt_; }

  void wait_sent(std::size_t n) {
    std::unique_lock lock(sent_mutex_);
    qz_base::wait_bounded(cv_, lock, fmt::format("{} datagrams sent", n), [&] { return sent_.size() >= n; },
                          [&] { return fmt::format("{} sent", sent_.size()); });
  }
  std::vector<std::pair<Endpoint, Packet>> sent() {
    std::lock_guard lock(sent_mutex_);
    return sent_;
  }
  // Hands a datagram to the registry as the socket's receive path does.
  std::optional<Packet> deliver(const Endpoint& from, rv::ByteView bytes) {
    std::lock_guard lock(lock_);
    return registry_.receive(from, bytes, clock_.now());
  }
  rv::Entry& entry() { return registry_.entries().begin()->second; }

 private:
  qz_base::ManualClock& clock_;
  qz_base::RuntimeHandle rt_;
  std::mutex lock_;
  rv::Registry registry_;
  std::mutex sent_mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<Endpoint, Packet>> sent_;
};

class RendezvousFixture : public ::testing::Test {
 protected:
  const Endpoint kHost = ep("100.128.57.10", 40000);
  const Endpoint kViewer = ep("100.128.57.20", 41000);

  qz_base::ManualClock clock_;
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-rv-test", .workers = 1});
  std::shared_ptr<FakeCarrier> host_ = std::make_shared<FakeCarrier>(clock_, rt_.handle());
  std::shared_ptr<FakeCarrier> viewer_ = std::make_shared<FakeCarrier>(clock_, rt_.handle());
  qz_test::router::Lines lines_;

  rv::RendezvousSession arm_host() {
    return rv::start(host_, kToken, rv::kHostRole, {kViewer.address()}, {kViewer}, 5s, true);
  }
  rv::RendezvousSession arm_viewer() { return rv::start(viewer_, kToken, rv::kViewerRole, {kHost.address()}, {}, 5s, true); }
  // The host's first introduction (the probe task sends it at once).
  Packet first_intro() {
    host_->wait_sent(1);
    return host_->sent().front().second;
  }
};

TEST(RendezvousKeys, TokenForms) {
  const auto lower = rv::derive(rv::token_bytes("abcdef0123456789abcdef0123456789"));
  const auto upper = rv::derive(rv::token_bytes("ABCDEF0123456789abcdef0123456789"));
  EXPECT_EQ(lower.auth, upper.auth);
  EXPECT_EQ(lower.session, upper.session);
  EXPECT_NE(lower.session, rv::derive(rv::token_bytes(kToken)).session);
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), "+" + std::string(31, 'a'),
                                std::string(30, 'a') + "g0", std::string(30, 'a') + " 1"}) {
    try {
      rv::token_bytes(bad);
      ADD_FAILURE() << bad;
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.message(), "rendezvous token must be 128-bit hexadecimal");
    }
  }
  // HMAC-SHA256 test vector (RFC 4231, case 2).
  const std::string key = "Jefe", msg = "what do ya want for nothing?";
  const auto tag = rv::mac(rv::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                           rv::ByteView(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
  EXPECT_EQ(qz_base::to_hex(tag), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST_F(RendezvousFixture, ArmingBounds) {
  struct Case {
    const char* name;
    std::vector<IpAddress> expected;
    std::vector<Endpoint> targets;
    qz_base::Duration ttl;
    bool require_public;
    std::string token;
    const char* error;  // null: armed
  };
  const Case cases[] = {
      {"ttl exactly 5 s", {addr("100.128.57.20")}, {}, 5s, true, kToken, nullptr},
      {"ttl 5 s + 1 ns", {addr("100.128.57.20")}, {}, 5s + 1ns, true, kToken, "invalid rendezvous bounds"},
      {"ttl 0", {addr("100.128.57.20")}, {}, 0s, true, kToken, "invalid rendezvous bounds"},
      {"five peers",
       {addr("8.8.8.1"), addr("8.8.8.2"), addr("8.8.8.3"), addr("8.8.8.4"), addr("8.8.8.5")}, {}, 1s, true, kToken,
       "invalid rendezvous bounds"},
      {"five targets", {addr("8.8.8.1")},
       {ep("8.8.8.1", 2001), ep("8.8.8.1", 2002), ep("8.8.8.1", 2003), ep("8.8.8.1", 2004), ep("8.8.8.1", 2005)}, 1s,
       true, kToken, "invalid rendezvous bounds"},
      {"no peer", {}, {}, 1s, true, kToken, "rendezvous requires expected public peer IPs"},
      {"documentation IPv4", {addr("192.0.2.1")}, {}, 1s, true, kToken, "rendezvous requires expected public peer IPs"},
      {"6to4 relay", {addr("192.88.99.1")}, {}, 1s, true, kToken, "rendezvous requires expected public peer IPs"},
      {"documentation IPv6", {addr("2001:db8::1")}, {}, 1s, true, kToken, "rendezvous requires expected public peer IPs"},
      {"6to4", {addr("2002::1")}, {}, 1s, true, kToken, "rendezvous requires expected public peer IPs"},
      {"3fff::", {addr("3fff::1")}, {}, 1s, true, kToken, "rendezvous requires expected public peer IPs"},
      {"private allowed when not required", {addr("10.0.0.1")}, {}, 1s, false, "0" + std::string(kToken).substr(1), nullptr},
      {"target port 1023", {addr("8.8.8.1")}, {ep("8.8.8.1", 1023)}, 1s, true, kToken,
       "rendezvous target outside permitted peer addresses"},
      {"target of another IP", {addr("8.8.8.1")}, {ep("8.8.8.2", 2000)}, 1s, true, kToken,
       "rendezvous target outside permitted peer addresses"},
      {"target mapped form", {addr("8.8.8.1")}, {ep("::ffff:8.8.8.1", 2000)}, 1s, true, kToken,
       "rendezvous target outside permitted peer addresses"},
      {"bad token", {addr("8.8.8.1")}, {}, 1s, true, "xyz", "rendezvous token must be 128-bit hexadecimal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto carrier = std::make_shared<FakeCarrier>(clock_, rt_.handle());
    try {
      auto s = rv::start(carrier, c.token, rv::kHostRole, c.expected, c.targets, c.ttl, c.require_public);
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(s.deadline(), clock_.now() + c.ttl);
    } catch (const qz_base::Error& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_EQ(e.message(), c.error);
      EXPECT_TRUE(carrier->rendezvous_registry().entries().empty()) << "a failed start adds nothing";
    }
  }
}

TEST_F(RendezvousFixture, ExchangeProvesBothPaths) {
  auto viewer_session = arm_viewer();
  auto host_session = arm_host();
  const Packet intro = first_intro();
  EXPECT_EQ(host_->sent().front().first, kViewer);
  EXPECT_EQ(intro[6], rv::kIntroduction);

  // Viewer answers the authenticated introduction with its own nonce, echoing the host's.
  const auto answer = viewer_->deliver(kHost, intro);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[6], rv::kAnswer);
  EXPECT_TRUE(std::equal(intro.begin() + 24, intro.begin() + 36, answer->begin() + 36));
  EXPECT_TRUE(viewer_session.candidates().empty());

  // The host sees its nonce come back: viewer proved; it confirms.
  const auto confirmation = host_->deliver(kViewer, *answer);
  ASSERT_TRUE(confirmation);
  EXPECT_EQ((*confirmation)[6], rv::kConfirmation);
  EXPECT_EQ(host_session.candidates(), std::vector<Endpoint>{kViewer});

  // The viewer proves the host on the confirmation and sends nothing more.
  EXPECT_FALSE(viewer_->deliver(kHost, *confirmation));
  EXPECT_EQ(viewer_session.candidates(), std::vector<Endpoint>{kHost});
  EXPECT_EQ(lines_.count("O direct rendezvous: authenticated introduction from 100.128.57.10:40000"), 1u);
  EXPECT_EQ(lines_.count("O direct rendezvous: return path proved for 100.128.57.20:41000"), 1u);
  EXPECT_EQ(lines_.count("O direct rendezvous: return path proved for 100.128.57.10:40000"), 1u);

  // Past the deadline the sessions report nothing.
  clock_.advance(5s);
  EXPECT_TRUE(host_session.expired());
  EXPECT_TRUE(host_session.candidates().empty());
}

TEST_F(RendezvousFixture, MalformedOrForeignPacketsChangeNothing) {
  auto viewer_session = arm_viewer();
  auto host_session = arm_host();
  const Packet intro = first_intro();
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(Packet)> make;
    Endpoint from;
  };
  auto bytes = [](const Packet& p) { return std::vector<std::uint8_t>(p.begin(), p.end()); };
  const Case cases[] = {
      {"wrong MAC", [&](Packet p) { p[79] ^= 1; return bytes(p); }, kHost},
      {"version 2", [&](Packet p) { p[4] = 2; return bytes(p); }, kHost},
      {"reserved byte", [&](Packet p) { p[7] = 1; return bytes(p); }, kHost},
      {"kind 0", [&](Packet p) { p[6] = 0; return bytes(p); }, kHost},
      {"kind 4", [&](Packet p) { p[6] = 4; return bytes(p); }, kHost},
      {"79 bytes", [&](Packet p) { auto b = bytes(p); b.pop_back(); return b; }, kHost},
      {"81 bytes", [&](Packet p) { auto b = bytes(p); b.push_back(0); return b; }, kHost},
      {"source port 1023", [&](Packet p) { return bytes(p); }, ep("100.128.57.10", 1023)},
      {"unexpected source IP", [&](Packet p) { return bytes(p); }, ep("100.128.57.11", 40000)},
      {"IPv4-mapped source", [&](Packet p) { return bytes(p); }, ep("::ffff:100.128.57.10", 40000)},
      {"same role as the entry", [&](Packet p) { p[5] = rv::kViewerRole; return bytes(p); }, kHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto datagram = c.make(intro);
    EXPECT_FALSE(viewer_->deliver(c.from, datagram));
    EXPECT_EQ(viewer_->entry().accepted, 0u);
    EXPECT_EQ(viewer_->entry().sent, 0u);
    EXPECT_TRUE(viewer_->entry().paths.empty());
  }
  EXPECT_EQ(lines_.all().size(), 0u);

  // An answer from the right IP but another port than the target's matches no path.
  const auto answer = viewer_->deliver(kHost, intro);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(host_->deliver(ep("100.128.57.20", 41001), *answer));
  EXPECT_TRUE(host_session.candidates().empty());
  // An answer echoing another nonce is dropped too.
  Packet forged = *answer;
  forged[40] ^= 1;
  EXPECT_FALSE(host_->deliver(kViewer, forged));
}

TEST_F(RendezvousFixture, OneReplyPerPathPer100ms) {
  auto viewer_session = arm_viewer();
  auto host_session = arm_host();
  const Packet intro = first_intro();
  EXPECT_TRUE(viewer_->deliver(kHost, intro));
  clock_.advance(50ms);
  EXPECT_FALSE(viewer_->deliver(kHost, intro));
  clock_.advance(50ms);
  EXPECT_TRUE(viewer_->deliver(kHost, intro));
  EXPECT_EQ(viewer_->entry().accepted, 3u);
  EXPECT_EQ(viewer_->entry().sent, 2u);
}

TEST_F(RendezvousFixture, SendBudgetStopsRepliesButNotProofs) {
  auto viewer_session = arm_viewer();
  auto host_session = arm_host();
  const Packet intro = first_intro();
  const auto answer = viewer_->deliver(kHost, intro);
  ASSERT_TRUE(answer);
  {
    std::lock_guard lock(host_->rendezvous_lock());
    host_->entry().sent = rv::kMaxSent;
    EXPECT_TRUE(host_->rendezvous_registry().probes(host_->rendezvous_registry().entries().begin()->first,
                                                    host_->entry().deadline, clock_.now())
                    .empty());
  }
  // No confirmation is sent, but the viewer's answer still proves the path.
  EXPECT_FALSE(host_->deliver(kViewer, *answer));
  EXPECT_EQ(host_session.candidates(), std::vector<Endpoint>{kViewer});
  // Until 64 packets were accepted.
  {
    std::lock_guard lock(viewer_->rendezvous_lock());
    viewer_->entry().accepted = rv::kMaxAccepted;
  }
  clock_.advance(200ms);
  EXPECT_FALSE(viewer_->deliver(kHost, intro));
}

TEST_F(RendezvousFixture, JoiningSharesTheEntryWithinItsScope) {
  auto first = arm_host();
  clock_.advance(1s);
  auto second = rv::start(host_, kToken, rv::kHostRole, {kViewer.address()}, {}, 5s, true);
  EXPECT_EQ(second.deadline(), first.deadline());
  EXPECT_EQ(host_->entry().sessions, 2u);
  struct Bad {
    const char* name;
    std::uint8_t role;
    std::vector<IpAddress> expected;
    std::vector<Endpoint> targets;
    const char* error;
  };
  const Bad bad[] = {
      {"other role", rv::kViewerRole, {kViewer.address()}, {}, "rendezvous grant scope mismatch"},
      {"wider peers", rv::kHostRole, {kViewer.address(), addr("8.8.8.8")}, {}, "rendezvous grant scope mismatch"},
      {"too many paths", rv::kHostRole, {kViewer.address()},
       {ep("100.128.57.20", 2001), ep("100.128.57.20", 2002), ep("100.128.57.20", 2003), ep("100.128.57.20", 2004)},
       "rendezvous path limit"},
  };
  for (const auto& b : bad) {
    try {
      rv::start(host_, kToken, b.role, b.expected, b.targets, 5s, true);
      ADD_FAILURE() << b.name;
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.message(), b.error) << b.name;
    }
  }
  auto third = rv::start(host_, kToken, rv::kHostRole, {kViewer.address()}, {}, 5s, true);
  auto fourth = rv::start(host_, kToken, rv::kHostRole, {kViewer.address()}, {}, 5s, true);
  EXPECT_THROW(rv::start(host_, kToken, rv::kHostRole, {kViewer.address()}, {}, 5s, true), qz_base::Error);
}

TEST_F(RendezvousFixture, SessionLimitAndLastDropEndsTheEntry) {
  std::vector<rv::RendezvousSession> sessions;
  for (int i = 0; i < 32; ++i) {
    const auto token = fmt::format("{:032x}", i + 1);
    sessions.push_back(rv::start(host_, token, rv::kHostRole, {kViewer.address()}, {}, i == 0 ? 1s : 5s, true));
  }
  try {
    rv::start(host_, fmt::format("{:032x}", 99), rv::kHostRole, {kViewer.address()}, {}, 5s, true);
    ADD_FAILURE();
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(e.message(), "rendezvous session limit");
  }
  clock_.advance(1s);  // the first grant expires
  sessions.push_back(rv::start(host_, fmt::format("{:032x}", 99), rv::kHostRole, {kViewer.address()}, {}, 4s, true));
  EXPECT_EQ(host_->rendezvous_registry().entries().size(), 32u);
  // Dropping a grant's only session removes its entry at once.
  sessions.pop_back();
  EXPECT_EQ(host_->rendezvous_registry().entries().size(), 31u);
}

TEST_F(RendezvousFixture, DroppedSessionDropsLaterAnswers) {
  auto viewer_session = arm_viewer();
  std::optional<rv::RendezvousSession> host_session = arm_host();
  const Packet intro = first_intro();
  const auto answer = viewer_->deliver(kHost, intro);
  host_session.reset();
  EXPECT_FALSE(host_->deliver(kViewer, *answer));
  EXPECT_TRUE(host_->rendezvous_registry().entries().empty());
}

// Two real UDP sockets on loopback prove each other's paths through the probe task and the
// receive loop (public addresses are not required here: loopback is never a punch address).
TEST(RendezvousUdp, TwoCarriersProveEachOther) {
  qz_base::ManualClock clock;
  auto rt = qz_base::Runtime::multi_thread({.name = "qz-rv-udp", .workers = 2});
  auto make = [&](const char* ip_text) {
    ip::udp::socket s(asio::make_strand(rt.executor()));
    s.open(ip::udp::v4());
    s.bind(ep(ip_text, 0));
    return rv::UdpCarrier::open(rt.handle(), std::move(s), clock);
  };
  auto host = make("127.0.0.1");
  auto viewer = make("127.0.0.2");
  auto viewer_session = rv::start(viewer, kToken, rv::kViewerRole, {addr("127.0.0.1")}, {}, 5s, false);
  auto host_session =
      rv::start(host, kToken, rv::kHostRole, {addr("127.0.0.2")}, {viewer->local_endpoint()}, 5s, false);
  auto until_proved = [](rv::RendezvousSession& s) -> asio::awaitable<std::vector<Endpoint>> {
    auto got = co_await s.proved().wait_for([](const std::vector<Endpoint>& v) { return !v.empty(); });
    co_return got.value_or(std::vector<Endpoint>{});
  };
  EXPECT_EQ(rt.block_on(until_proved(host_session)), std::vector<Endpoint>{viewer->local_endpoint()});
  EXPECT_EQ(rt.block_on(until_proved(viewer_session)), std::vector<Endpoint>{host->local_endpoint()});
  host->close();
  viewer->close();
}

}  // namespace
