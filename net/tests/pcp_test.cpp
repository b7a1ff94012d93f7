/*
 * Exercises the client side of PCP and NAT-PMP port mapping in three layers: single messages as
 * byte arrays, the timed exchange with a fake router on loopback, and the choice of protocol when
 * a lease is created. The message and rule tests call plain functions, while the others run
 * coroutines on a runtime and send real UDP datagrams to the fake. The fake logs what it receives
 * and answers through the responder a test has installed, so a test sets the responder first, runs
 * the client, then reads the error text and the logged requests. Time comes from a manual clock
 * that moves only when a test moves it, so a request left unanswered without a matching clock step
 * would block the test.
 */
#include "net/pcp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/runtime.hpp"
#include "tests/fakes/router.hpp"

namespace {

namespace pcp = qz_net::pcp;
namespace portmap = qz_net::portmap;
namespace router = qz_test::router;
namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using router::Bytes;

constexpr const char* kPublic = "100.128.57.1";

pcp::Endpoint ep(const char* addr, unsigned short port) { return pcp::Endpoint(ip::make_address(addr), port); }

// A manual clock, a runtime and a fake port-control service on loopback.
class PcpFixture : public ::testing::Test {
 protected:
  // The callback reaches mutex_ and responder_ through this, so fake_ is declared after them: it
  // is built last and destroyed first. It also takes the manual clock, which lets logged times be
  // compared with clock_.now().
  PcpFixture() : fake_([this](const Bytes& r, const router::udp::endpoint&) { return answer(r); }, &clock_) {}

  // Runs `body` with a socket connected to the fake and returns the error text or "". With
  // `silent_waits`, the fake is expected to leave that many requests unanswered: each time it has
  // seen the next one and the client is parked on its wait, the clock is moved to the wait's end.
  template <class T>
  std::string run(std::function<asio::awaitable<T>(pcp::Socket&)> body, std::optional<T>* out = nullptr,
                  std::size_t silent_waits = 0) {
    // Everything is passed as a parameter, so it lives in the coroutine's frame. That matters most
    // for body: a coroutine lambda keeps its captures in the closure object, which must stay alive
    // until the co_await below has finished.
    auto task = [](std::function<asio::awaitable<T>(pcp::Socket&)> body, router::udp::endpoint server,
                   std::optional<T>* out) -> asio::awaitable<std::string> {
      pcp::Socket socket(co_await asio::this_coro::executor);
      socket.open(ip::udp::v4());
      socket.bind(ep("127.0.0.1", 0));
      // Connecting limits the socket to datagrams from the fake and lets the kernel report a
      // refused port as a receive error.
      socket.connect(server);
      try {
        auto value = co_await body(socket);
        if (out) out->emplace(std::move(value));
        co_return "";
      } catch (const qz_base::Error& e) {
        // Joins the error and its causes from the outside in, as in "invalid PCP IPv4 external
        // address: PCP external address is not IPv4-mapped".
        co_return e.chain(": ");
      }
    };
    // Taken before the spawn, because the client may send at once on a worker thread; a later
    // count could already include its first request, and expire_waits would then wait for one too
    // many.
    const auto seen = fake_.log().size();
    auto handle = rt_.spawn("pcp-test", task(std::move(body), fake_.endpoint(), out));
    // Must come before the join: the client is parked on the manual clock, and once this thread
    // blocks nobody else moves it.
    expire_waits(seen, silent_waits);
    return rt_.block_on(handle.join());
  }

  // Each round waits for the request to arrive, then for the client to park, and only then steps
  // the clock exactly to the deadline. Without the wait for a sleeper there might be no deadline
  // to read yet, or the clock could move before the client had started its wait.
  void expire_waits(std::size_t seen, std::size_t waits) {
    for (std::size_t i = 1; i <= waits; ++i) {
      fake_.log().wait_for(seen + i);
      clock_.wait_for_sleepers(1);
      clock_.advance(*clock_.next_deadline() - clock_.now());
    }
  }

  // Without a responder the result is empty, which makes the fake a silent router. The lock is
  // held while the responder runs, so a responder must not call respond(): the mutex is not
  // recursive.
  std::vector<Bytes> answer(const Bytes& request) {
    std::lock_guard lock(mutex_);
    return responder_ ? responder_(request) : std::vector<Bytes>{};
  }
  void respond(std::function<std::vector<Bytes>(const Bytes&)> f) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(f);
  }
  std::vector<Bytes> requests() { return fake_.log().items(); }

  qz_base::ManualClock clock_;
  qz_base::Runtime rt_ = qz_base::Runtime::multi_thread({.name = "qz-pcp-test", .workers = 2});
  std::mutex mutex_;
  std::function<std::vector<Bytes>(const Bytes&)> responder_;
  router::UdpService fake_;
};

// Gives consecutive byte values starting at the seed, so seed 1 yields 1, 2, 3 and so on. Since no
// two bytes are equal, a shifted or reordered copy in a message is noticed.
pcp::Nonce nonce_of(int seed) {
  pcp::Nonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(seed + i);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Messages

TEST(PcpMessages, MapRequestLayout) {
  const auto n = nonce_of(1);
  auto r = pcp::pcp_map_request(ep("192.168.1.20", 40000), n, 120, 0, std::nullopt);
  EXPECT_EQ(r[0], 2);
  EXPECT_EQ(r[1], 0x01);
  // The lifetime is a 32-bit big-endian number at bytes 4 to 7. The tests below use this field to
  // tell a deletion, which carries 0, from a mapping request.
  EXPECT_EQ(router::get32(Bytes(r.begin(), r.end()), 4), 120u);
  const auto client = router::address16("192.168.1.20");
  EXPECT_TRUE(std::equal(client.begin(), client.end(), r.begin() + 8));
  EXPECT_TRUE(std::equal(n.begin(), n.end(), r.begin() + 24));
  EXPECT_EQ(r[36], 17);
  EXPECT_EQ(router::get16(Bytes(r.begin(), r.end()), 40), 40000);
  // The suggested external address fills the 16 bytes from 44 on; all zero means that the client
  // leaves the choice to the router.
  EXPECT_TRUE(std::all_of(r.begin() + 44, r.end(), [](auto b) { return b == 0; }));

  // 0.0.0.0 as suggestion is no suggestion; another IPv4 address is IPv4-mapped.
  r = pcp::pcp_map_request(ep("192.168.1.20", 40000), n, 120, 0, ip::make_address("0.0.0.0"));
  EXPECT_TRUE(std::all_of(r.begin() + 44, r.end(), [](auto b) { return b == 0; }));
  r = pcp::pcp_map_request(ep("192.168.1.20", 40000), n, 120, 50000, ip::make_address("198.51.100.7"));
  const std::uint8_t want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xC6, 0x33, 0x64, 0x07};
  EXPECT_TRUE(std::equal(std::begin(want), std::end(want), r.begin() + 44));
  EXPECT_EQ(router::get16(Bytes(r.begin(), r.end()), 42), 50000);

  // An IPv6 client is written as is.
  r = pcp::pcp_map_request(ep("2a01:4f8::20", 40000), n, 120, 40000, ip::make_address("2a01:4f8::20"));
  const auto v6 = ip::make_address_v6("2a01:4f8::20").to_bytes();
  EXPECT_TRUE(std::equal(v6.begin(), v6.end(), r.begin() + 8));
  EXPECT_TRUE(std::equal(v6.begin(), v6.end(), r.begin() + 44));

  // Tried in both directions, since one message cannot ask for an external address of the other
  // family. ADD_FAILURE does not throw, so a missing exception is recorded and the loop goes on to
  // the second pair.
  for (auto [local, suggestion] : {std::pair{"192.168.1.20", "2a01:4f8::1"}, std::pair{"2a01:4f8::20", "1.2.3.4"}}) {
    try {
      pcp::pcp_map_request(ep(local, 40000), n, 120, 0, ip::make_address(suggestion));
      ADD_FAILURE();
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.message(), "PCP suggested address family does not match local address");
    }
  }
}

TEST(PcpMessages, MapReplyChecks) {
  const auto n = nonce_of(3);
  // The reader is given the request as well as the reply, because nonce, protocol, internal port
  // and the meaning of the lifetime can only be judged against what was asked.
  const auto req = pcp::pcp_map_request(ep("192.168.1.20", 40000), n, 120, 0, std::nullopt);
  const Bytes request(req.begin(), req.end());
  const auto good = router::pcp_reply(request, 120, 50000, router::address16(kPublic));
  struct Case {
    const char* name;
    std::function<void(Bytes&)> tweak;
  };
  // Each tweak damages one property of a reply that is otherwise accepted, so a failure points at
  // a single check. Byte 30 lies inside the nonce at 24 to 35, and flipping the low bit of byte 41
  // turns internal port 40000 (0x9C40) into 40001 (0x9C41). The last two cases change only the
  // length.
  const Case bad[] = {
      {"version 1", [](Bytes& r) { r[0] = 1; }},
      {"opcode without response bit", [](Bytes& r) { r[1] = 0x01; }},
      {"PEER opcode", [](Bytes& r) { r[1] = 0x82; }},
      {"NOT_AUTHORIZED", [](Bytes& r) { r[3] = 2; }},
      {"NO_RESOURCES", [](Bytes& r) { r[3] = 8; }},
      {"another nonce", [](Bytes& r) { r[30] ^= 0x40; }},
      {"protocol TCP", [](Bytes& r) { r[36] = 6; }},
      {"another internal port", [](Bytes& r) { r[41] ^= 1; }},
      {"too short", [](Bytes& r) { r.pop_back(); }},
      {"with an option", [](Bytes& r) { r.resize(64, 0); }},
  };
  for (const auto& c : bad) {
    // A fresh copy for every case, so that the damage does not add up and hide which check refused
    // the reply.
    Bytes reply = good;
    c.tweak(reply);
    try {
      pcp::read_pcp_map(request, reply);
      ADD_FAILURE() << c.name;
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.message(), "invalid PCP MAP response") << c.name;
    }
  }
  // Reserved and epoch bytes are not read.
  Bytes reply = good;
  reply[2] = 0xEE;
  reply[12] = 0xEE;
  reply[37] = 0xEE;
  const auto ok = pcp::read_pcp_map(request, reply);
  EXPECT_EQ(ok.lifetime, 120u);
  EXPECT_EQ(ok.external_port, 50000);

  // A deletion must be answered with lifetime 0.
  const auto del = pcp::pcp_map_request(ep("192.168.1.20", 40000), n, 0, 50000, ip::make_address(kPublic));
  const Bytes deletion(del.begin(), del.end());
  EXPECT_NO_THROW(pcp::read_pcp_map(deletion, router::pcp_reply(deletion, 0, 50000, router::address16(kPublic))));
  EXPECT_THROW(pcp::read_pcp_map(deletion, router::pcp_reply(deletion, 30, 50000, router::address16(kPublic))),
               qz_base::Error);
}

TEST(PcpMessages, NatPmpReplies) {
  EXPECT_EQ(pcp::read_natpmp_address(router::natpmp_address_reply(kPublic)), ip::make_address_v4(kPublic));
  struct Case {
    Bytes reply;
    const char* error;
  };
  Bytes wrong_opcode = router::natpmp_address_reply(kPublic);
  // A NAT-PMP reply carries the request's opcode plus 128. The address request is opcode 0 and
  // expects 128, so 129 answers a mapping request instead.
  wrong_opcode[1] = 129;
  Bytes wrong_version = router::natpmp_address_reply(kPublic);
  wrong_version[0] = 2;
  // The first three replies are refused as malformed or failed. The last two are well formed but
  // name an address that is not reachable from the internet, which has its own error text.
  const Case address_cases[] = {
      {router::natpmp_address_reply(kPublic, 3), "invalid NAT-PMP address response"},
      {wrong_opcode, "invalid NAT-PMP address response"},
      {wrong_version, "invalid NAT-PMP address response"},
      {router::natpmp_address_reply("10.0.0.2"), "NAT-PMP external address is not public"},
      {router::natpmp_address_reply("100.64.0.1"), "NAT-PMP external address is not public"},
  };
  for (const auto& c : address_cases) {
    try {
      pcp::read_natpmp_address(c.reply);
      ADD_FAILURE() << c.error;
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }

  const auto req = pcp::natpmp_map_request(40000, 0, 120);
  const Bytes request(req.begin(), req.end());
  // Port 40000 is 0x9C 0x40, since 156 * 256 + 64 = 40000. The next two zero bytes suggest no
  // external port, and the last four hold the lifetime of 120.
  EXPECT_EQ(request, (Bytes{0, 1, 0, 0, 0x9C, 0x40, 0, 0, 0, 0, 0, 120}));
  // The result is the external port and the granted lifetime. The router may grant less than was
  // asked for, here 60 of 120 seconds.
  EXPECT_EQ(pcp::read_natpmp_map(router::natpmp_map_reply(request, 50000, 60), 40000, 120),
            (std::pair<std::uint16_t, std::uint32_t>{50000, 60}));
  Bytes other_port = router::natpmp_map_reply(request, 50000, 60);
  // Bytes 8 and 9 echo the internal port, so this reply speaks of port 40001 and must not be taken
  // for the answer about 40000.
  other_port[9] ^= 1;
  for (const auto& reply : {router::natpmp_map_reply(request, 50000, 60, 2), other_port}) {
    EXPECT_THROW(pcp::read_natpmp_map(reply, 40000, 120), qz_base::Error);
  }
  // A deletion answered with a lifetime.
  EXPECT_THROW(pcp::read_natpmp_map(router::natpmp_map_reply(request, 50000, 60), 40000, 0), qz_base::Error);
  EXPECT_NO_THROW(pcp::read_natpmp_map(router::natpmp_map_reply(request, 50000, 0), 40000, 0));
}

TEST(PcpRules, PublicV4) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const Case cases[] = {
      {"100.63.255.255", true}, {"100.128.0.1", true},   {"100.64.0.1", false},   {"100.127.255.255", false},
      {"192.0.5.1", false},     {"192.1.0.1", true},     {"223.255.255.255", true}, {"224.0.0.1", false},
      {"198.19.0.1", false},    {"198.20.0.1", true},    {"192.88.99.1", false},  {"192.88.98.1", true},
      {"172.15.255.255", true}, {"172.16.0.1", false},   {"172.32.0.1", true},    {"0.1.2.3", false},
      {"127.0.0.1", false},     {"169.254.1.1", false},  {"203.0.113.9", false},  {"198.51.100.1", false},
      {"8.8.8.8", true},        {"255.255.255.255", false},
  };
  for (const auto& c : cases) EXPECT_EQ(portmap::public_v4(ip::make_address_v4(c.ip)), c.is_public) << c.ip;
}

TEST(PcpRules, AcceptableMappingAndDecode) {
  const auto v4 = ep("192.168.1.20", 40000);
  const auto v6 = ep("2a01:4f8::20", 40000);
  struct Case {
    const char* external;
    pcp::Endpoint local;
    std::uint16_t port;
    std::uint32_t lifetime;
    bool ok;
  };
  // An IPv4 grant needs a public address, a port of at least 1024 and a lifetime from 8 to 120,
  // which is why 7, 8, 120 and 121 appear. An IPv6 grant must repeat the local address and port
  // exactly. An external address of the other family is refused.
  const Case cases[] = {
      {kPublic, v4, 50000, 8, true},         {kPublic, v4, 50000, 120, true},
      {kPublic, v4, 50000, 7, false},        {kPublic, v4, 50000, 121, false},
      {kPublic, v4, 1023, 60, false},        {kPublic, v4, 1024, 60, true},
      {"10.0.0.2", v4, 50000, 60, false},    {"2a01:4f8::20", v4, 50000, 60, false},
      {"2a01:4f8::20", v6, 40000, 60, true}, {"2a01:4f8::21", v6, 40000, 60, false},
      {"2a01:4f8::20", v6, 40001, 60, false}, {kPublic, v6, 40000, 60, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pcp::acceptable_mapping(ip::make_address(c.external), c.local, c.port, c.lifetime), c.ok)
        << c.external << " " << c.port << " " << c.lifetime;
  }
  // The documentation block is never a global address, even when it is the media address.
  EXPECT_FALSE(pcp::acceptable_mapping(ip::make_address("2001:db8::1"), ep("2001:db8::1", 40000), 40000, 60));

  EXPECT_EQ(pcp::decode_v4(router::address16("1.2.3.4")), ip::make_address_v4("1.2.3.4"));
  auto bad = router::address16("2001:db8::1");
  EXPECT_THROW(pcp::decode_v4(bad), qz_base::Error);
  auto almost = router::address16("1.2.3.4");
  // Byte 9 is the last of the ten that must be zero in an IPv4-mapped address, so a check of the
  // FF FF marker alone would let this one through.
  almost[9] = 1;
  EXPECT_THROW(pcp::decode_v4(almost), qz_base::Error);
}

// ---------------------------------------------------------------------------------------------
// Exchanges against the fake

TEST_F(PcpFixture, SilentRouterGetsThreeSendsThenTimesOut) {
  const auto start = clock_.now();
  const auto error = run<Bytes>([this](pcp::Socket& s) -> asio::awaitable<Bytes> {
    // Kept as a local of this coroutine so that the request bytes outlive the whole exchange,
    // including its repeated sends.
    const auto req = pcp::natpmp_address_request();
    co_return co_await pcp::exchange(s, req, 12, clock_);
  }, nullptr, 3);
  EXPECT_EQ(error, "gateway request timed out or returned malformed packets");
  const auto times = fake_.log().times();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(*times[0] - start, 0ms);
  EXPECT_EQ(*times[1] - start, 250ms);
  EXPECT_EQ(*times[2] - start, 750ms);
  // The waits double: 250, 500 and 1000 ms. The sends therefore fall at 0, 250 and 750, and the
  // error comes only after the last wait has run out as well, at 1750.
  EXPECT_EQ(clock_.now() - start, 1750ms);
}

TEST_F(PcpFixture, WrongLengthRepliesEndTheirAttemptAtOnce) {
  struct Case {
    const char* name;
    std::size_t length;
  };
  // A PCP reply with an option; a NAT-PMP router's short unsupported-version reply.
  const Case cases[] = {{"option appended", 64}, {"short version reply", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing over the cases of one test, so each case counts from its own starting
    // size.
    const auto before = fake_.log().size();
    respond([&](const Bytes& r) {
      Bytes reply = router::pcp_reply(r, 120, 50000, router::address16(kPublic));
      reply.resize(c.length, 0);
      return std::vector<Bytes>{reply};
    });
    const auto start = clock_.now();
    // No silent waits are announced, so nothing moves the clock here. An exchange that dropped the
    // wrong reply and kept waiting would hang instead of returning an error.
    const auto error = run<pcp::MappingGrant>([this](pcp::Socket& s) {
      return pcp::pcp_map(s, ep("127.0.0.1", 40000), nonce_of(1), 120, 0, std::nullopt, clock_);
    });
    EXPECT_EQ(error, "gateway request timed out or returned malformed packets");
    EXPECT_EQ(fake_.log().size() - before, 3u);
    // Each wrong reply ended its attempt: no wait ran out.
    EXPECT_EQ(clock_.now(), start);
  }
}

TEST_F(PcpFixture, NatPmpErrorResultFailsAfterOneAttempt) {
  // The reply has the right length but carries result code 2. Such an answer is final, unlike a
  // reply of the wrong length, which only uses up one of the three attempts.
  respond([](const Bytes& r) { return std::vector<Bytes>{router::natpmp_map_reply(r, 50000, 60, 2)}; });
  const auto error = run<std::pair<std::uint16_t, std::uint32_t>>(
      [this](pcp::Socket& s) { return pcp::natpmp_map(s, 40000, 0, 120, clock_); });
  EXPECT_EQ(error, "invalid NAT-PMP mapping response");
  EXPECT_EQ(fake_.log().size(), 1u);
}

TEST_F(PcpFixture, UnsafeGrantsAreDeletedBeforeTheError) {
  struct Case {
    const char* name;
    std::uint32_t lifetime;
    std::uint16_t port;
    std::string address;
    const char* error;  // null: accepted
  };
  // Lifetimes and ports sit on both sides of the limits. The IPv6 address fails earlier, while it
  // is decoded, and so has another error text, yet that grant must be given back too.
  const Case cases[] = {
      {"lifetime 7", 7, 50000, kPublic, "unsafe PCP lease"},
      {"lifetime 121", 121, 50000, kPublic, "unsafe PCP lease"},
      {"port 1023", 60, 1023, kPublic, "unsafe PCP lease"},
      {"private external address", 60, 50000, "192.168.0.1", "unsafe PCP lease"},
      {"IPv6 address for an IPv4 client", 60, 50000, "2001:db8::1",
       "invalid PCP IPv4 external address: PCP external address is not IPv4-mapped"},
      {"lifetime 8", 8, 50000, kPublic, nullptr},
      {"lifetime 120", 120, 50000, kPublic, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = fake_.log().size();
    respond([&](const Bytes& r) {
      // A deletion is recognised by its lifetime of 0 and answered with 0, because a deletion
      // answered with any other lifetime is not a valid reply.
      const auto lifetime = router::get32(r, 4) == 0 ? 0 : c.lifetime;
      return std::vector<Bytes>{router::pcp_reply(r, lifetime, c.port, router::address16(c.address))};
    });
    std::optional<pcp::MappingGrant> grant;
    const auto error = run<pcp::MappingGrant>(
        [this](pcp::Socket& s) {
          return pcp::pcp_map(s, ep("127.0.0.1", 40000), nonce_of(9), 120, 0, std::nullopt, clock_);
        },
        &grant);
    const auto sent = fake_.log().items();
    if (!c.error) {
      EXPECT_EQ(error, "");
      ASSERT_TRUE(grant);
      EXPECT_EQ(grant->lifetime, c.lifetime);
      EXPECT_EQ(grant->external, pcp::Endpoint(ip::make_address(c.address), c.port));
      EXPECT_EQ(sent.size() - before, 1u);
      continue;
    }
    EXPECT_EQ(error, c.error);
    // One mapping request and one deletion. The router has already opened the port when the client
    // rejects the grant, so the mapping would stay open until it expired if the client merely
    // reported the error.
    ASSERT_EQ(sent.size() - before, 2u);
    const Bytes& request = sent[before];
    const Bytes& deletion = sent[before + 1];
    EXPECT_EQ(router::get32(deletion, 4), 0u);
    // The deletion names the port and address that were granted, not the empty suggestion of the
    // first request.
    EXPECT_EQ(router::get16(deletion, 42), c.port);
    const auto granted = router::address16(c.address);
    EXPECT_TRUE(std::equal(granted.begin(), granted.end(), deletion.begin() + 44));
    // Bytes 8 to 41 hold the client address, nonce, protocol and internal port, which together
    // identify the mapping. The range stops before 42, where the external port differs: 0 in the
    // request, the granted port in the deletion.
    EXPECT_TRUE(std::equal(request.begin() + 8, request.begin() + 42, deletion.begin() + 8));
  }
}

TEST_F(PcpFixture, DeletionWithBadAddressSendsNoSecondDeletion) {
  // The request is itself a deletion and its reply has an address that cannot be decoded. The
  // cleanup that follows a bad grant must not start here, or one faulty router could draw deletion
  // after deletion.
  respond([](const Bytes& r) {
    return std::vector<Bytes>{router::pcp_reply(r, 0, 50000, router::address16("2001:db8::1"))};
  });
  const auto error = run<pcp::MappingGrant>([this](pcp::Socket& s) {
    return pcp::pcp_map(s, ep("127.0.0.1", 40000), nonce_of(2), 0, 50000, ip::make_address(kPublic), clock_);
  });
  EXPECT_EQ(error, "invalid PCP IPv4 external address: PCP external address is not IPv4-mapped");
  EXPECT_EQ(fake_.log().size(), 1u);
}

TEST_F(PcpFixture, IPv6GrantMustBeTheMediaSocketItself) {
  // The client's socket is IPv4 loopback, but the rule is judged on the local address given.
  struct Case {
    const char* address;
    std::uint16_t port;
    bool ok;
  };
  const Case cases[] = {{"2a01:4f8::20", 40000, true}, {"2a01:4f8::20", 40001, false}, {"2a01:4f8::99", 40000, false}};
  for (const auto& c : cases) {
    respond([&](const Bytes& r) {
      // 60 lies well within the accepted lifetimes, so only the address and port decide the
      // outcome.
      const auto lifetime = router::get32(r, 4) == 0 ? 0 : 60;
      return std::vector<Bytes>{router::pcp_reply(r, lifetime, c.port, router::address16(c.address))};
    });
    const auto error = run<pcp::MappingGrant>([this](pcp::Socket& s) {
      return pcp::pcp_map(s, ep("2a01:4f8::20", 40000), nonce_of(4), 120, 40000, ip::make_address("2a01:4f8::20"),
                          clock_);
    });
    EXPECT_EQ(error, c.ok ? "" : "unsafe PCP lease") << c.address << " " << c.port;
  }
}

TEST_F(PcpFixture, ReceiveErrorEndsTheExchangeAtOnce) {
  // Nothing listens on the port: the kernel reports the refusal on the connected socket.
  auto task = [](qz_base::Clock& clock) -> asio::awaitable<std::string> {
    pcp::Socket socket(co_await asio::this_coro::executor);
    socket.open(ip::udp::v4());
    socket.bind(ep("127.0.0.1", 0));
    {
      // Binding to port 0 yields a real port number. The other socket connects to it while it is
      // still open, and the end of this scope closes it, leaving a port where nothing listens.
      pcp::Socket closed(co_await asio::this_coro::executor);
      closed.open(ip::udp::v4());
      closed.bind(ep("127.0.0.1", 0));
      socket.connect(closed.local_endpoint());
    }
    try {
      const auto req = pcp::natpmp_address_request();
      co_await pcp::exchange(socket, req, 12, clock);
      co_return "";
    } catch (const qz_base::IoError& e) {
      co_return e.chain(": ");
    }
  };
  const auto text = rt_.block_on(task(clock_));
  // 111 is ECONNREFUSED on Linux. The clock never moves in this test, so the exchange can have
  // ended only through the receive error and not through a timeout.
  EXPECT_NE(text.find("os error 111"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// Lease creation: PCP first, NAT-PMP for an IPv4 router that does not speak PCP

class LeaseFixture : public PcpFixture {
 protected:
  // Leaves out empty when creation fails, since the lease is stored only after the awaited call
  // has returned. No waits are expired here, so the responder has to answer every request that the
  // client waits on.
  std::string create(std::optional<pcp::Lease>* out) {
    auto task = [](portmap::PreparedRoute route, qz_base::Clock& clock,
                   std::optional<pcp::Lease>* out) -> asio::awaitable<std::string> {
      try {
        out->emplace(co_await pcp::Lease::create(route, clock));
        co_return "";
      } catch (const qz_base::Error& e) {
        co_return e.chain(": ");
      }
    };
    auto handle = rt_.spawn("lease", task(portmap::PreparedRoute{fake_.endpoint(), ep("127.0.0.1", 40000)}, clock_, out));
    return rt_.block_on(handle.join());
  }
};

// A router that speaks only NAT-PMP and grants `lifetime` on `port`.
std::function<std::vector<Bytes>(const Bytes&)> natpmp_only(std::uint32_t lifetime, std::uint16_t port) {
  // Captures by value, because the returned function is called long after the parameters are gone.
  return [=](const Bytes& r) -> std::vector<Bytes> {
    // Eight bytes are too short for a PCP mapping reply, so each of the three PCP attempts ends at
    // once and the client moves on to NAT-PMP without any clock step.
    if (router::is_pcp(r)) return {Bytes{0, 0x81, 0, 1, 0, 0, 0, 0}};  // unsupported version
    if (router::is_natpmp_address(r)) return {router::natpmp_address_reply(kPublic)};
    if (router::is_natpmp_map(r)) {
      // Bytes 8 to 11 of the request hold the lifetime. With 0 it is a release, which is answered
      // with the port it named and lifetime 0; otherwise the configured port and lifetime are
      // granted.
      return {router::natpmp_map_reply(r, router::get32(r, 8) == 0 ? router::get16(r, 6) : port,
                                       router::get32(r, 8) == 0 ? 0 : lifetime)};
    }
    return {};
  };
}

TEST_F(LeaseFixture, PcpGrantMakesAPcpLease) {
  respond([](const Bytes& r) { return std::vector<Bytes>{router::pcp_reply(r, 120, 50001, router::address16(kPublic))}; });
  std::optional<pcp::Lease> lease;
  EXPECT_EQ(create(&lease), "");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->protocol(), pcp::Protocol::Pcp);
  EXPECT_EQ(lease->grant().external, ep(kPublic, 50001));
  // No suggestion for IPv4: port 0 and 16 zero bytes.
  const auto first = requests().front();
  EXPECT_EQ(router::get16(first, 42), 0);
  EXPECT_TRUE(std::all_of(first.begin() + 44, first.end(), [](auto b) { return b == 0; }));
  // Renewal keeps the nonce and suggests the current grant; release sends lifetime 0.
  auto renew = [](pcp::Lease& l, qz_base::Clock& c) -> asio::awaitable<void> {
    co_await l.renew(c);
    co_await l.remove(c);
  };
  rt_.block_on(renew(*lease, clock_));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  // Bytes 24 to 35 are the nonce. A PCP router ties a mapping to it, so a renewal or release with
  // a new nonce would not be accepted for the existing mapping.
  EXPECT_TRUE(std::equal(sent[0].begin() + 24, sent[0].begin() + 36, sent[1].begin() + 24));
  EXPECT_TRUE(std::equal(sent[0].begin() + 24, sent[0].begin() + 36, sent[2].begin() + 24));
  EXPECT_EQ(router::get16(sent[1], 42), 50001);
  EXPECT_EQ(router::get32(sent[2], 4), 0u);
}

TEST_F(LeaseFixture, NatPmpFallbackAndItsGrantRule) {
  struct Case {
    std::uint32_t lifetime;
    std::uint16_t port;
    bool ok;
  };
  // The same limits as for PCP: 7 is one below the shortest lifetime and port 80 is below 1024.
  const Case cases[] = {{7, 50000, false}, {8, 50000, true}, {120, 50000, true}, {60, 80, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lifetime) + " " + std::to_string(c.port));
    const auto before = fake_.log().size();
    respond(natpmp_only(c.lifetime, c.port));
    std::optional<pcp::Lease> lease;
    const auto error = create(&lease);
    const auto sent = requests();
    if (c.ok) {
      EXPECT_EQ(error, "");
      ASSERT_TRUE(lease);
      EXPECT_EQ(lease->protocol(), pcp::Protocol::NatPmp);
      EXPECT_EQ(lease->grant().external, ep(kPublic, c.port));
      EXPECT_EQ(lease->grant().lifetime, c.lifetime);
      continue;
    }
    EXPECT_EQ(error, "NAT-PMP returned an unsafe mapping");
    // Three PCP tries, the address query, the map, and the release of the granted port.
    ASSERT_EQ(sent.size() - before, 6u);
    // The release must be the last message sent: it names internal port 40000, the port the router
    // granted and lifetime 0, so the refused mapping does not stay open.
    const Bytes& release = sent.back();
    ASSERT_TRUE(router::is_natpmp_map(release));
    EXPECT_EQ(router::get16(release, 4), 40000);
    EXPECT_EQ(router::get16(release, 6), c.port);
    EXPECT_EQ(router::get32(release, 8), 0u);
  }
}

TEST_F(LeaseFixture, BothProtocolsFailingNamesBoth) {
  respond([](const Bytes& r) -> std::vector<Bytes> {
    if (router::is_pcp(r)) {
      Bytes reply = router::pcp_reply(r, 120, 50000, router::address16(kPublic));
      reply[3] = 2;  // NOT_AUTHORIZED
      return {reply};
    }
    // The private address ends the NAT-PMP attempt at the address query, so no mapping request
    // follows and the empty answer below is not needed for one.
    if (router::is_natpmp_address(r)) return {router::natpmp_address_reply("10.0.0.2")};
    return {};
  });
  std::optional<pcp::Lease> lease;
  // The PCP error is kept in parentheses in front of the NAT-PMP one, so the text shows why each
  // protocol failed and not just the last one tried.
  EXPECT_EQ(create(&lease),
            "PCP failed (invalid PCP MAP response); NAT-PMP address query failed: NAT-PMP external address is not public");
}

}  // namespace
