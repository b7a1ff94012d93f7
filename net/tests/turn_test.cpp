#include "net/turn.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/tests/udp_fake.hpp"

namespace {

using qz_net::stun::Bytes;
using qz_net::stun::ByteView;
using qz_net::stun::Endpoint;
using qz_net::stun::TransactionId;
using qz_net::testing::LoopbackSocket;
using qz_net::testing::UdpFake;
using qz_net::turn::Attr;
namespace turn = qz_net::turn;
namespace stun = qz_net::stun;
namespace ip = boost::asio::ip;

const TransactionId kId = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

Endpoint ep(const char* addr, unsigned short port) { return Endpoint(ip::make_address(addr), port); }

Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }

TransactionId id_of(const Bytes& m) {
  TransactionId id{};
  std::memcpy(id.data(), m.data() + 8, 12);
  return id;
}

Bytes error_code(int code) {
  return {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
}

Bytes lifetime(std::uint32_t s) {
  return {static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 8),
          static_cast<std::uint8_t>(s)};
}

// What a server would send: our own writer, which the writer tests pin down byte for byte.
Bytes reply(std::uint16_t type, const TransactionId& id, const std::vector<Attr>& attrs, const turn::Key* key = nullptr) {
  return turn::encode(type, id, attrs, key);
}

const turn::Key kKey = turn::integrity_key("u", "r", "p");
const turn::Key kOtherKey = turn::integrity_key("u", "r", "x");

TEST(TurnWriters, AllocateWithoutCredentialsIsTheFixed28Bytes) {
  const Bytes expected = {0x00, 0x03, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                          0x00, 0x19, 0x00, 0x04, 0x11, 0x00, 0x00, 0x00};
  EXPECT_EQ(turn::allocate_unauth(kId), expected);
}

TEST(TurnWriters, AuthenticatedRequestsCarryTheirAttributesInOrderAndAValidIntegrity) {
  const auto peer = ip::make_address("192.0.2.7");
  struct Case {
    const char* name;
    Bytes message;
    std::uint16_t type;
    std::vector<Attr> before_integrity;
  };
  const std::vector<Case> cases = {
      {"allocate", turn::allocate_request(kId, "u", "p", "r", "n"), 0x0003,
       {{0x0019, {17, 0, 0, 0}}, {0x0006, text("u")}, {0x0014, text("r")}, {0x0015, text("n")}}},
      {"refresh without lifetime", turn::refresh_request(kId, "u", "p", "r", "n", std::nullopt), 0x0004,
       {{0x0006, text("u")}, {0x0014, text("r")}, {0x0015, text("n")}}},
      {"refresh with lifetime 0", turn::refresh_request(kId, "u", "p", "r", "n", 0u), 0x0004,
       {{0x000D, lifetime(0)}, {0x0006, text("u")}, {0x0014, text("r")}, {0x0015, text("n")}}},
      {"create permission", turn::create_permission_request(kId, "u", "p", "r", "n", peer), 0x0008,
       {{0x0012, stun::xor_encode(Endpoint(peer, 0), kId)}, {0x0006, text("u")}, {0x0014, text("r")},
        {0x0015, text("n")}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stun::message_type(c.message), c.type) << c.name;
    // The length field counts everything after the header, MESSAGE-INTEGRITY included.
    EXPECT_EQ(stun::message_length(c.message) + 20u, c.message.size()) << c.name;
    EXPECT_EQ(c.message.size() % 4, 0u) << c.name;
    auto attrs = turn::parse_attrs(c.message);
    ASSERT_TRUE(attrs) << c.name;
    ASSERT_EQ(attrs->size(), c.before_integrity.size() + 1) << c.name;
    EXPECT_EQ(std::vector<Attr>(attrs->begin(), attrs->end() - 1), c.before_integrity) << c.name;
    EXPECT_EQ(attrs->back().type, 0x0008) << c.name;
    EXPECT_EQ(attrs->back().value.size(), 20u) << c.name;
    EXPECT_TRUE(stun::integrity_valid(c.message, ByteView(kKey.data(), kKey.size()))) << c.name;
    const auto other = turn::integrity_key("u", "r", "P");
    EXPECT_FALSE(stun::integrity_valid(c.message, ByteView(other.data(), other.size()))) << c.name;
  }
}

TEST(TurnWriters, EmptyUserNameAndIndicationLayout) {
  const Bytes m = turn::allocate_request(kId, "", "p", "r", "n");
  // REQUESTED-TRANSPORT (8 bytes), then USERNAME with length 0 and no padding.
  EXPECT_EQ(Bytes(m.begin() + 28, m.begin() + 32), (Bytes{0x00, 0x06, 0x00, 0x00}));
  EXPECT_EQ(Bytes(m.begin() + 32, m.begin() + 34), (Bytes{0x00, 0x14}));

  const Endpoint peer = ep("2001:db8::5", 50000);
  const Bytes payload = {1, 2, 3, 4, 5};
  const Bytes send = turn::send_indication(kId, peer, payload);
  EXPECT_EQ(stun::message_type(send), 0x0016);
  auto attrs = turn::parse_attrs(send);
  ASSERT_TRUE(attrs);
  ASSERT_EQ(attrs->size(), 2u);  // no integrity on indications
  EXPECT_EQ((*attrs)[0], (Attr{0x0012, stun::xor_encode(peer, kId)}));
  EXPECT_EQ((*attrs)[1], (Attr{0x0013, payload}));
}

TEST(TurnReaders, AllocationNeedsTheIdARelayedAddressAndIntegrity) {
  const Endpoint relayed = ep("127.0.0.1", 50001);
  const Endpoint mapped = ep("127.0.0.1", 40000);
  const Attr relayed_attr{0x0016, stun::xor_encode(relayed, kId)};
  const Attr mapped_attr{0x0020, stun::xor_encode(mapped, kId)};
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<std::chrono::seconds> lifetime;  // none: not an allocation
    std::string description;
  };
  Bytes truncated = reply(0x0103, kId, {relayed_attr, mapped_attr}, &kKey);
  truncated.resize(truncated.size() - 4);
  Bytes bad_digest = reply(0x0103, kId, {relayed_attr, {0x000D, lifetime(900)}}, &kKey);
  bad_digest.back() ^= 1;
  const std::vector<Case> cases = {
      {"full answer", reply(0x0103, kId, {relayed_attr, mapped_attr, {0x000D, lifetime(900)}}, &kKey),
       std::chrono::seconds(900), "type 0x0103"},
      {"no LIFETIME", reply(0x0103, kId, {relayed_attr}, &kKey), std::chrono::seconds(600), "type 0x0103"},
      {"2-byte LIFETIME", reply(0x0103, kId, {relayed_attr, {0x000D, {0, 5}}}, &kKey), std::chrono::seconds(600),
       "type 0x0103"},
      {"relayed address that does not decode, then one that does",
       reply(0x0103, kId, {{0x0016, {0, 9, 0, 0, 0, 0, 0, 0}}, relayed_attr}, &kKey), std::chrono::seconds(600),
       "type 0x0103"},
      {"no relayed address", reply(0x0103, kId, {mapped_attr}, &kKey), std::nullopt, "type 0x0103"},
      {"no integrity", reply(0x0103, kId, {relayed_attr}), std::nullopt, "type 0x0103"},
      {"integrity under another key",
       reply(0x0103, kId, {relayed_attr}, &kOtherKey),
       std::nullopt, "type 0x0103"},
      {"digest altered", bad_digest, std::nullopt, "type 0x0103"},
      {"declared length past the datagram", truncated, std::nullopt, "type 0x0103"},
      {"another id", reply(0x0103, TransactionId{}, {relayed_attr}, &kKey), std::nullopt, "type 0x0103"},
      {"refresh success", reply(0x0104, kId, {relayed_attr}, &kKey), std::nullopt, "type 0x0104"},
      {"runt", Bytes(19, 0), std::nullopt, "runt (19 bytes)"},
  };
  for (const auto& c : cases) {
    auto got = turn::allocation_from(c.datagram, kId, "realm", "nonce", kKey);
    EXPECT_EQ(got.has_value(), c.lifetime.has_value()) << c.name;
    if (got && c.lifetime) {
      EXPECT_EQ(got->lifetime, *c.lifetime) << c.name;
      EXPECT_EQ(got->relayed, relayed) << c.name;
      EXPECT_EQ(got->realm, "realm") << c.name;
      EXPECT_EQ(got->nonce, "nonce") << c.name;
    }
    EXPECT_EQ(turn::describe_turn_reply(c.datagram, kId), c.description) << c.name;
  }
  auto full = turn::allocation_from(reply(0x0103, kId, {relayed_attr, mapped_attr}, &kKey), kId, "r", "n", kKey);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->mapped, mapped);
}

TEST(TurnReaders, RefreshSuccessNeedsIntegrity) {
  EXPECT_EQ(turn::refresh_success_from(reply(0x0104, kId, {{0x000D, lifetime(300)}}, &kKey), kId, kKey),
            std::chrono::seconds(300));
  EXPECT_EQ(turn::refresh_success_from(reply(0x0104, kId, {}, &kKey), kId, kKey), std::chrono::seconds(600));
  EXPECT_EQ(turn::refresh_success_from(reply(0x0104, kId, {{0x000D, lifetime(300)}}), kId, kKey), std::nullopt);
  EXPECT_EQ(turn::refresh_success_from(reply(0x0103, kId, {}, &kKey), kId, kKey), std::nullopt);
}

TEST(TurnReaders, ChallengesAreErrorResponsesWith401Or438AndUtf8Texts) {
  const Attr realm{0x0014, text("r")};
  const Attr nonce{0x0015, text("n")};
  struct Case {
    const char* name;
    Bytes datagram;
    bool challenge;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"401 to allocate", reply(0x0113, kId, {{0x0009, error_code(401)}, realm, nonce}), true, "error 401 (type 0x0113)"},
      {"438 to refresh", reply(0x0114, kId, {{0x0009, error_code(438)}, realm, nonce}), true, "error 438 (type 0x0114)"},
      {"400", reply(0x0113, kId, {{0x0009, error_code(400)}, realm, nonce}), false, "error 400 (type 0x0113)"},
      {"437", reply(0x0113, kId, {{0x0009, error_code(437)}, realm, nonce}), false, "error 437 (type 0x0113)"},
      {"realm not UTF-8", reply(0x0113, kId, {{0x0009, error_code(401)}, {0x0014, {0xC3, 0x28}}, nonce}), false,
       "error 401 (type 0x0113)"},
      {"nonce an overlong form", reply(0x0113, kId, {{0x0009, error_code(401)}, realm, {0x0015, {0xC0, 0xAF}}}),
       false, "error 401 (type 0x0113)"},
      {"no nonce", reply(0x0113, kId, {{0x0009, error_code(401)}, realm}), false, "error 401 (type 0x0113)"},
      {"error code shorter than 4 bytes", reply(0x0113, kId, {{0x0009, {0, 4, 1}}, realm, nonce}), false,
       "type 0x0113"},
      {"short attributes before the error code",
       reply(0x0113, kId, {{0x0014, {}}, {0x0009, {4}}, {0x0009, error_code(401)}, realm, nonce}), true,
       "error 401 (type 0x0113)"},
      {"success class", reply(0x0103, kId, {{0x0009, error_code(401)}, realm, nonce}), false, "type 0x0103"},
      {"another id", reply(0x0113, TransactionId{}, {{0x0009, error_code(401)}, realm, nonce}), false, "type 0x0113"},
  };
  for (const auto& c : cases) {
    auto got = turn::unauthorized_from(c.datagram, kId);
    EXPECT_EQ(got.has_value(), c.challenge) << c.name;
    EXPECT_EQ(turn::describe_turn_reply(c.datagram, kId), c.description) << c.name;
  }
  // The realm of "short attributes before" is the first REALM, even an empty one.
  auto first = turn::unauthorized_from(cases[8].datagram, kId);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->realm, "");
  EXPECT_EQ(first->nonce, "n");
}

TEST(TurnReaders, DataIndicationsNeedTheCookieAPeerAndData) {
  const Endpoint peer = ep("127.0.0.1", 6000);
  const Bytes payload = {0xC0, 0, 0, 0, 1};
  const Bytes good = reply(0x0017, kId, {{0x0012, stun::xor_encode(peer, kId)}, {0x0013, payload}});
  auto got = turn::data_indication_from(good);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->peer, peer);
  EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), payload);

  Bytes no_cookie = good;
  no_cookie[4] = 0;
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const std::vector<Case> none = {
      {"no cookie", no_cookie},
      {"no data", reply(0x0017, kId, {{0x0012, stun::xor_encode(peer, kId)}})},
      {"no peer", reply(0x0017, kId, {{0x0013, payload}})},
      {"peer masked with another id", reply(0x0017, kId, {{0x0012, Bytes(4, 0)}, {0x0013, payload}})},
      {"send indication", reply(0x0016, kId, {{0x0012, stun::xor_encode(peer, kId)}, {0x0013, payload}})},
      {"truncated", Bytes(good.begin(), good.end() - 4)},
  };
  for (const auto& c : none) EXPECT_FALSE(turn::data_indication_from(c.datagram)) << c.name;
}

// The Allocate transaction against a scripted server.
struct AllocateScript {
  // Answers to the n-th request (0-based); the request's id and kind are at hand.
  std::function<std::vector<UdpFake::Reply>(const Bytes& request, const Endpoint& from, int n)> answer;
};

Bytes challenge_for(const Bytes& request, const char* nonce = "n1") {
  return reply(0x0113, id_of(request), {{0x0009, error_code(401)}, {0x0014, text("r")}, {0x0015, text(nonce)}});
}

Bytes success_for(const Bytes& request, const Endpoint& relayed, const char* nonce = "n1") {
  const auto key = turn::integrity_key("u", "r", "p");
  (void)nonce;
  return reply(0x0103, id_of(request),
               {{0x0016, stun::xor_encode(relayed, id_of(request))}, {0x000D, lifetime(777)}}, &key);
}

bool authenticated(const Bytes& request) {
  auto attrs = turn::parse_attrs(request);
  return attrs && !attrs->empty() && attrs->back().type == 0x0008;
}

TEST(TurnAllocate, ChallengeThenSuccess) {
  const Endpoint relayed = ep("127.0.0.1", 50123);
  UdpFake server([&](const Bytes& r, const Endpoint&) {
    return std::vector<UdpFake::Reply>{{authenticated(r) ? success_for(r, relayed) : challenge_for(r)}};
  });
  LoopbackSocket client;
  qz_net::stun::set_receive_timeout_us(client.fd(), 3'000'000);
  auto allocation = turn::allocate_at(client.fd(), turn::TurnConfig("x", "u", "p"), server.endpoint());
  EXPECT_EQ(allocation.relayed, relayed);
  EXPECT_EQ(allocation.realm, "r");
  EXPECT_EQ(allocation.nonce, "n1");
  EXPECT_EQ(allocation.lifetime, std::chrono::seconds(777));
  EXPECT_EQ(qz_net::stun::receive_timeout_us(client.fd()), 3'000'000);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(id_of(requests[0]), id_of(requests[1]));
  EXPECT_TRUE(stun::integrity_valid(requests[1], ByteView(kKey.data(), kKey.size())));
}

TEST(TurnAllocate, FailsWithTheCauseOfTheLastAttempt) {
  const Endpoint relayed = ep("127.0.0.1", 50123);
  struct Case {
    const char* name;
    std::function<std::vector<UdpFake::Reply>(const Bytes&, const Endpoint&)> answer;
    std::string error;
  };
  const auto key = turn::integrity_key("u", "r", "p");
  const std::vector<Case> cases = {
      {"400 to the first Allocate",
       [](const Bytes& r, const Endpoint&) {
         return std::vector<UdpFake::Reply>{{reply(0x0113, id_of(r), {{0x0009, error_code(400)}})}};
       },
       "TURN Allocate challenge was error 400 (type 0x0113)"},
      {"success without integrity",
       [&](const Bytes& r, const Endpoint&) {
         if (!authenticated(r)) return std::vector<UdpFake::Reply>{{challenge_for(r)}};
         return std::vector<UdpFake::Reply>{{reply(0x0103, id_of(r), {{0x0016, stun::xor_encode(relayed, id_of(r))}})}};
       },
       "TURN Allocate reply was type 0x0103"},
      {"success without a relayed address",
       [&](const Bytes& r, const Endpoint&) {
         if (!authenticated(r)) return std::vector<UdpFake::Reply>{{challenge_for(r)}};
         return std::vector<UdpFake::Reply>{{reply(0x0103, id_of(r), {}, &key)}};
       },
       "TURN Allocate reply was type 0x0103"},
      {"437 allocation mismatch",
       [&](const Bytes& r, const Endpoint&) {
         if (!authenticated(r)) return std::vector<UdpFake::Reply>{{challenge_for(r)}};
         return std::vector<UdpFake::Reply>{{reply(0x0113, id_of(r), {{0x0009, error_code(437)}})}};
       },
       "TURN Allocate reply was error 437 (type 0x0113)"},
      {"a stale nonce every time",
       [&](const Bytes& r, const Endpoint&) {
         if (!authenticated(r)) return std::vector<UdpFake::Reply>{{challenge_for(r)}};
         return std::vector<UdpFake::Reply>{
             {reply(0x0113, id_of(r), {{0x0009, error_code(438)}, {0x0014, text("r")}, {0x0015, text("n2")}})}};
       },
       "TURN Allocate nonce refreshed, retrying"},
  };
  for (const auto& c : cases) {
    UdpFake server(c.answer);
    LoopbackSocket client;
    try {
      turn::allocate_at(client.fd(), turn::TurnConfig("x", "u", "p"), server.endpoint());
      ADD_FAILURE() << c.name << ": allocated";
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

TEST(TurnAllocate, AStaleNonceIsRetriedWithoutANewChallenge) {
  const Endpoint relayed = ep("127.0.0.1", 50124);
  bool stale_sent = false;
  UdpFake server([&](const Bytes& r, const Endpoint&) {
    if (!authenticated(r)) return std::vector<UdpFake::Reply>{{challenge_for(r)}};
    auto attrs = turn::parse_attrs(r);
    const bool fresh_nonce = (*attrs)[3] == Attr{0x0015, text("n2")};
    if (!fresh_nonce && !stale_sent) {
      stale_sent = true;
      return std::vector<UdpFake::Reply>{
          {reply(0x0113, id_of(r), {{0x0009, error_code(438)}, {0x0014, text("r")}, {0x0015, text("n2")}})}};
    }
    return std::vector<UdpFake::Reply>{{success_for(r, relayed)}};
  });
  LoopbackSocket client;
  auto allocation = turn::allocate_at(client.fd(), turn::TurnConfig("x", "u", "p"), server.endpoint());
  EXPECT_EQ(allocation.relayed, relayed);
  EXPECT_EQ(allocation.nonce, "n2");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);  // unauthenticated, stale, retried with the new nonce
  EXPECT_FALSE(authenticated(requests[0]));
  EXPECT_TRUE(authenticated(requests[1]));
  EXPECT_TRUE(authenticated(requests[2]));
}

TEST(TurnAllocate, RepliesFromAnotherSourceAreNotBelieved) {
  // A forged success from another port arrives first; the server's own answer follows.
  const Endpoint forged = ep("127.0.0.1", 1);
  const Endpoint relayed = ep("127.0.0.1", 50125);
  UdpFake server([&](const Bytes& r, const Endpoint&) {
    if (!authenticated(r)) {
      return std::vector<UdpFake::Reply>{{reply(0x0113, id_of(r), {{0x0009, error_code(401)}, {0x0014, text("evil")},
                                                                  {0x0015, text("n")}}),
                                          true},
                                         {challenge_for(r)}};
    }
    return std::vector<UdpFake::Reply>{{success_for(r, forged), true}, {success_for(r, relayed)}};
  });
  LoopbackSocket client;
  auto allocation = turn::allocate_at(client.fd(), turn::TurnConfig("x", "u", "p"), server.endpoint());
  EXPECT_EQ(allocation.relayed, relayed);
  EXPECT_EQ(allocation.realm, "r");
}

TEST(TurnAllocate, NoRandomBytesFailsBeforeSending) {
  struct Guard {
    qz_net::stun::RandomSource previous;
    ~Guard() { qz_net::stun::set_random_source(previous); }
  } guard{qz_net::stun::set_random_source([](std::span<std::uint8_t>) {
    throw qz_base::Error("no random bytes for a transaction id", qz_base::IoError::from_errno(ENOSYS));
  })};
  UdpFake server([](const Bytes&, const Endpoint&) { return std::vector<UdpFake::Reply>{}; });
  LoopbackSocket client;
  EXPECT_THROW(turn::allocate_at(client.fd(), turn::TurnConfig("x", "u", "p"), server.endpoint()), qz_base::Error);
  EXPECT_TRUE(server.requests().empty());
}

TEST(TurnResolve, KeepsTheLocalFamilySortedWithoutDuplicates) {
  EXPECT_EQ(turn::resolve_servers("127.0.0.1:3478", ep("0.0.0.0", 0)), std::vector<Endpoint>{ep("127.0.0.1", 3478)});
  EXPECT_EQ(turn::resolve_servers("127.0.0.1:3478", std::nullopt), std::vector<Endpoint>{ep("127.0.0.1", 3478)});
  try {
    turn::resolve_servers("127.0.0.1:3478", ep("::", 0));
    FAIL() << "resolved for an IPv6 socket";
  } catch (const qz_base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "127.0.0.1:3478 resolved to no address of the right family");
  }
}

}  // namespace
