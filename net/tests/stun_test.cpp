/*
 * Checks STUN parsing, encoding, integrity and the Binding exchange, first on hand-built byte
 * strings and then over loopback UDP. The small builders at the top assemble datagrams byte by
 * byte, so most parser tests don't depend on the library's own encoder. The exchange tests pair a
 * scripted server, which records the requests it gets, with a client socket, and compare the
 * returned address or error text, the number of requests and the socket's receive time-out. Tables
 * of named cases drive most tests, and the name is printed on failure. The random source is
 * process-wide state, so the test that replaces it also puts it back.
 */
#include "net/stun.hpp"

#include <gtest/gtest.h>

#include <cstring>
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

namespace ip = boost::asio::ip;

// Fixed so that masked addresses and expected bytes can be written out by hand. The exchange tests
// take the id from the request instead.
const TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Endpoint ep(const char* addr, unsigned short port) { return Endpoint(ip::make_address(addr), port); }

// A STUN message with the given type, id and raw attribute area (declared length = area size
// unless `declared` is given).
Bytes message(std::uint16_t type, const TransactionId& id, const Bytes& area, int declared = -1) {
  // Type in big-endian order, two length bytes filled in below, then the magic cookie. With the 12
  // id bytes this makes the 20-byte header.
  Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0, 0x21, 0x12, 0xA4, 0x42};
  out.insert(out.end(), id.begin(), id.end());
  // The length field counts only the bytes after the header. A non-negative `declared` replaces it
  // without changing the bytes appended, which is how the tests build messages whose length field
  // lies.
  const std::size_t length = declared < 0 ? area.size() : static_cast<std::size_t>(declared);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  out.insert(out.end(), area.begin(), area.end());
  return out;
}

// Builds one attribute: type, length, value and zero padding. The length field holds the unpadded
// size, so a 5-byte value declares 5 but takes 12 bytes: 4 + 5 = 9, and (9 + 3) & ~3 = 12. With
// `pad` false it stops at 9.
Bytes attr(std::uint16_t type, const Bytes& value, bool pad = true) {
  Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  if (pad) out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The id occupies bytes 8 to 19, so `request` must hold at least 20 bytes; nothing here checks
// that.
TransactionId id_of(const Bytes& request) {
  TransactionId id{};
  std::memcpy(id.data(), request.data() + 8, 12);
  return id;
}

TEST(StunXorAddress, DecodesAndEncodesTheAttributeLayout) {
  // Port and address are XORed with the cookie 0x2112A442: 0xE112 ^ 0x2112 = 0xC000 = 49152, and
  // 0x5E12A443 ^ 0x2112A442 = 0x7F000001 = 127.0.0.1.
  const Bytes v4 = {0x00, 0x01, 0xE1, 0x12, 0x5E, 0x12, 0xA4, 0x43};
  EXPECT_EQ(qz_net::stun::xor_mapped(v4, kId), ep("127.0.0.1", 49152));
  EXPECT_EQ(qz_net::stun::xor_encode(ep("127.0.0.1", 49152), kId), v4);

  // IPv6: the address is masked with the cookie and the transaction id, so another id gives
  // another address.
  const Endpoint v6 = ep("2001:db8::1234:5678", 3478);
  const Bytes encoded = qz_net::stun::xor_encode(v6, kId);
  // Four bytes of reserved, family and port, then the 16 address bytes. ASSERT stops the test here
  // because the next line indexes into the result.
  ASSERT_EQ(encoded.size(), 20u);
  EXPECT_EQ(encoded[1], 2);
  EXPECT_EQ(qz_net::stun::xor_mapped(encoded, kId), v6);
  TransactionId other = kId;
  // Id byte 11 masks the last address byte, so this single change turns the final 0x78 into 0x87
  // and leaves the port alone.
  other[11] ^= 0xFF;
  EXPECT_NE(qz_net::stun::xor_mapped(encoded, other), v6);

  struct Case {
    const char* name;
    Bytes value;
  };
  // Family 1 needs 8 bytes and family 2 needs 20, so the first two values are too short for the
  // family they name.
  const std::vector<Case> none = {
      {"family 2 in 12 bytes", {0x00, 0x02, 0xE1, 0x12, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"family 1 in 7 bytes", {0x00, 0x01, 0xE1, 0x12, 0x5E, 0x12, 0xA4}},
      {"family 3", {0x00, 0x03, 0xE1, 0x12, 0x5E, 0x12, 0xA4, 0x43}},
      {"empty", {}},
  };
  for (const auto& c : none) EXPECT_EQ(qz_net::stun::xor_mapped(c.value, kId), std::nullopt) << c.name;
  // Bytes past those read are ignored, and byte 0 is not checked.
  Bytes longer = v4;
  longer[0] = 0xFF;
  longer.insert(longer.end(), {9, 9, 9});
  EXPECT_EQ(qz_net::stun::xor_mapped(longer, kId), ep("127.0.0.1", 49152));
}

TEST(StunServers, OnlyTheExactBuiltInTextExpandsToTwo) {
  auto builtin = qz_net::stun::servers(qz_net::stun::kDefaultServer);
  ASSERT_EQ(builtin.size(), 2u);
  EXPECT_EQ(builtin[0], qz_net::stun::kDefaultServer);
  EXPECT_EQ(builtin[1], qz_net::stun::kSecondServer);
  // Differs from the built-in text only in letter case, which shows that the comparison is exact.
  // Text that doesn't match comes back unchanged and unvalidated, even "nonsense".
  std::string upper(qz_net::stun::kDefaultServer);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {upper, std::string("127.0.0.1:3478"), std::string("nonsense")}) {
    auto list = qz_net::stun::servers(text);
    ASSERT_EQ(list.size(), 1u) << text;
    EXPECT_EQ(list[0], text);
  }
}

TEST(StunAttributes, EveryLengthIsBoundedByTheDeclaredLength) {
  const Bytes a = attr(0x0020, {1, 2, 3, 4, 5});  // padded to 12 bytes
  // One value byte padded to 8 bytes in total, so `a` followed by `b` fills 20.
  const Bytes b = attr(0x8022, {7});
  struct Case {
    const char* name;
    Bytes datagram;
    // Keeps a refused message apart from a valid one without attributes, which gives an empty
    // list.
    std::optional<std::vector<std::uint16_t>> types;  // none: no list
  };
  // Both limits are probed. Declaring 16 with only 12 bytes present overruns the datagram.
  // Declaring 16 over 12 + 8 bytes leaves the second attribute its 4-byte header but no room for
  // its 4-byte value, so it is refused although the bytes are there. Fewer than 4 bytes left over
  // can't hold an attribute header and end the list without an error.
  const std::vector<Case> cases = {
      {"two attributes", message(0x0101, kId, cat({a, b})), std::vector<std::uint16_t>{0x0020, 0x8022}},
      {"runt header", Bytes(19, 0), std::nullopt},
      {"declared length past the datagram", message(0x0101, kId, a, static_cast<int>(a.size() + 4)), std::nullopt},
      {"attribute runs past the declared length", message(0x0101, kId, cat({a, attr(0x8022, {1, 2, 3, 4})}), 16),
       std::nullopt},
      {"attribute length past the message", message(0x0101, kId, {0x00, 0x20, 0xFF, 0xF0, 0, 0, 0, 0}),
       std::nullopt},
      {"declared length below 4", message(0x0101, kId, {0, 0, 0}), std::vector<std::uint16_t>{}},
      {"last attribute without its padding", message(0x0101, kId, cat({b, attr(0x0006, {1, 2, 3, 4, 5}, false)})),
       std::vector<std::uint16_t>{0x8022, 0x0006}},
      {"three trailing bytes", message(0x0101, kId, cat({b, Bytes{9, 9, 9}})), std::vector<std::uint16_t>{0x8022}},
      {"bytes after the declared length ignored", cat({message(0x0101, kId, b), Bytes{0xFF, 0xFF, 0xFF, 0xFF}}),
       std::vector<std::uint16_t>{0x8022}},
  };
  for (const auto& c : cases) {
    auto attrs = qz_net::stun::attributes(c.datagram);
    if (!c.types) {
      EXPECT_FALSE(attrs) << c.name;
      continue;
    }
    ASSERT_TRUE(attrs) << c.name;
    std::vector<std::uint16_t> types;
    for (const auto& at : *attrs) {
      types.push_back(at.type);
      // Every value view lies inside the datagram.
      EXPECT_GE(at.value.data(), c.datagram.data()) << c.name;
      // One past the end is allowed, since a value may finish exactly where the datagram does.
      EXPECT_LE(at.value.data() + at.value.size(), c.datagram.data() + c.datagram.size()) << c.name;
    }
    EXPECT_EQ(types, *c.types) << c.name;
  }
}

TEST(StunClassify, OnlyWellFormedStunLeavesTheQuicPath) {
  // 20 header bytes plus a 12-byte attribute. The variants below each spoil one property of it.
  const Bytes good = message(0x0101, kId, attr(0x0020, {0, 1, 2, 3, 4, 5, 6, 7}));
  Bytes high_bits = good;
  high_bits[0] = 0x40;
  Bytes greased_short = good;  // a QUIC short header with the fixed bit greased away
  // The top two bits are clear as in STUN, and cookie and length still match, so the first byte
  // has to be tested more narrowly than by those two bits.
  greased_short[0] = 0x3F;
  Bytes short19 = Bytes(good.begin(), good.begin() + 19);
  Bytes padded = good;
  // 33 bytes now, while the header still accounts for 32: the declared length must match the
  // datagram exactly, unlike in the attribute walk, which tolerates extra bytes.
  padded.push_back(0);
  // The length field agrees with the datagram here, so only the multiple-of-4 rule can refuse it.
  Bytes odd_length = message(0x0101, kId, Bytes{1, 2, 3, 4, 5, 6});
  struct Case {
    const char* name;
    Bytes datagram;
    bool stun;
  };
  const std::vector<Case> cases = {
      {"binding success", good, true},
      {"header only", message(0x0001, kId, {}), true},
      {"first byte 0x40", high_bits, false},
      {"first byte 0x3F with a stun body", greased_short, false},
      {"19 bytes with the cookie", short19, false},
      {"length field short of the datagram", padded, false},
      {"length not a multiple of 4", odd_length, false},
      {"no cookie", Bytes(20, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(qz_net::stun::is_stun_message(c.datagram), c.stun) << c.name;
}

// The sample request of RFC 5769 section 2.1: short-term credentials, with FINGERPRINT after the
// MESSAGE-INTEGRITY, so the check must count the length only up to the integrity attribute.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

TEST(StunIntegrity, ChecksTheDigestOverTheMessageUpToTheAttribute) {
  const std::string password = "VOgYmcXo6WrTqBz/QlBxDz";
  // A view into `password`, which must stay alive as long as `key` is used.
  const ByteView key(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  EXPECT_TRUE(qz_net::stun::integrity_valid(kSampleRequest, key));

  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  // Offsets into the sample: the id is bytes 8 to 19, byte 30 lies in the first attribute's value,
  // and the integrity attribute starts at 76 with its type in 76 and 77, its length in 78 and 79
  // and its digest in 80 to 99. Writing 0x07 to byte 77 changes type 0x0008 to 0x0007, so no
  // integrity attribute is found.
  const std::vector<Case> broken = {
      {"a flipped attribute byte", [](Bytes& m) { m[30] ^= 1; }},
      {"a flipped digest byte", [](Bytes& m) { m[90] ^= 1; }},
      {"another transaction id", [](Bytes& m) { m[10] ^= 1; }},
      {"integrity attribute removed", [](Bytes& m) { m[77] = 0x07; }},
      {"digest cut to 19 bytes", [](Bytes& m) { m[79] = 0x13; }},
  };
  for (const auto& c : broken) {
    // A new copy for each case, so that the changes don't add up.
    Bytes m = kSampleRequest;
    c.change(m);
    EXPECT_FALSE(qz_net::stun::integrity_valid(m, key)) << c.name;
  }
  // Only the case of the last character differs.
  const std::string wrong = "VOkJxbRl1RmTxUk/WvJxBT";
  EXPECT_FALSE(qz_net::stun::integrity_valid(
      kSampleRequest, ByteView(reinterpret_cast<const std::uint8_t*>(wrong.data()), wrong.size())));
}

TEST(StunRandom, IdsFailInsteadOfFallingBackWhenNoRandomBytesCanBeHad) {
  // Installing the failing source returns the one before it, and the destructor restores that on
  // every way out of the test, including a failed assertion. Without this, later tests in the
  // process would have no ids.
  struct Guard {
    qz_net::stun::RandomSource previous;
    ~Guard() { qz_net::stun::set_random_source(previous); }
  } guard{qz_net::stun::set_random_source([](std::span<std::uint8_t>) {
    throw qz_base::Error("no random bytes for a transaction id",
                         qz_base::IoError::from_errno(ENOSYS));
  })};
  EXPECT_THROW(qz_net::stun::new_transaction_id(), qz_base::Error);

  // The exchange fails with that error and sends nothing.
  UdpFake server([](const Bytes&, const Endpoint&) { return std::vector<UdpFake::Reply>{}; });
  LoopbackSocket client;
  try {
    qz_net::stun::reflexive_address(client.fd(), qz_net::stun::to_text(server.endpoint()));
    FAIL() << "exchange succeeded without random bytes";
  } catch (const qz_base::Error& e) {
    // The context text followed by the system error; 38 is ENOSYS on Linux.
    EXPECT_EQ(std::string(e.what()), "no random bytes for a transaction id: Function not implemented (os error 38)");
  }
  EXPECT_TRUE(server.requests().empty());
}

// The Binding exchange against a scripted server on loopback. `answer` builds the replies to one
// request; attempts that get nothing acceptable use up one of the three.
struct BindingCase {
  const char* name;
  // `n` counts the requests of one case from 0, so a script can answer the first attempt
  // differently from the later ones.
  std::function<std::vector<UdpFake::Reply>(const Bytes& request, const Endpoint& from, int n)> answer;
  std::string expected;  // "ok" for the client's own address, else the error text
  // How many requests the server must have seen: 1 if the first answer is accepted, 3 if every
  // attempt is used up.
  std::size_t requests;
};

TEST(StunBinding, TakesOnlyAWellFormedAnswerFromTheServerAsked) {
  // Echoes the request's id and reports the source address the server saw. Loopback translates
  // nothing, so that is the client's own address.
  auto success = [](const Bytes& request, const Endpoint& from) {
    const TransactionId id = id_of(request);
    return message(0x0101, id, attr(0x0020, qz_net::stun::xor_encode(from, id)));
  };
  const std::vector<BindingCase> cases = {
      {"plain answer",
       [&](const Bytes& r, const Endpoint& f, int) { return std::vector<UdpFake::Reply>{{success(r, f)}}; }, "ok", 1},
      {"a foreign datagram first uses up one attempt",
       [&](const Bytes& r, const Endpoint& f, int n) {
         if (n == 0) return std::vector<UdpFake::Reply>{{Bytes{1, 2, 3}}};
         return std::vector<UdpFake::Reply>{{success(r, f)}};
       },
       "ok", 2},
      {"the right answer from another port of the server",
       [&](const Bytes& r, const Endpoint& f, int) {
         // The bytes are a correct answer, so only the address they come from can get them
         // refused.
         return std::vector<UdpFake::Reply>{{success(r, f), true}};
       },
       "did not answer", 3},
      {"MAPPED-ADDRESS only",
       [&](const Bytes& r, const Endpoint&, int) {
         // The address is well formed but unmasked and under type 0x0001, which the client doesn't
         // take in place of 0x0020.
         return std::vector<UdpFake::Reply>{{message(0x0101, id_of(r), attr(0x0001, {0, 1, 0, 80, 127, 0, 0, 1}))}};
       },
       "did not answer", 3},
      {"another transaction id",
       [&](const Bytes& r, const Endpoint& f, int) {
         Bytes m = success(r, f);
         // Byte 19 is the last id byte. An IPv4 address is masked with the cookie alone, so it
         // would still decode correctly; only the id comparison rejects this reply.
         m[19] ^= 1;
         return std::vector<UdpFake::Reply>{{m}};
       },
       "did not answer", 3},
      {"attribute running past the declared length",
       [&](const Bytes& r, const Endpoint&, int) {
         // Declares a 64-byte value with 4 bytes present. Type and id are right, so the refusal
         // comes from the attribute walk.
         return std::vector<UdpFake::Reply>{{message(0x0101, id_of(r), {0x00, 0x20, 0x00, 0x40, 0, 1, 2, 3})}};
       },
       "did not answer", 3},
      {"an error response",
       [&](const Bytes& r, const Endpoint&, int) {
         return std::vector<UdpFake::Reply>{{message(0x0111, id_of(r), attr(0x0009, {0, 0, 4, 0}))}};
       },
       "did not answer", 3},
  };
  for (const auto& c : cases) {
    // Declared before the server because its callback holds a reference to it.
    int n = 0;
    UdpFake server([&](const Bytes& r, const Endpoint& f) { return c.answer(r, f, n++); });
    LoopbackSocket client;
    // A value the exchange has to put back, checked at the end of the loop body after successes
    // and failures alike.
    qz_net::stun::set_receive_timeout_us(client.fd(), 5'000'000);
    const std::string text = qz_net::stun::to_text(server.endpoint());
    try {
      Endpoint got = qz_net::stun::reflexive_address(client.fd(), text);
      EXPECT_EQ(c.expected, "ok") << c.name;
      EXPECT_EQ(got, client.local()) << c.name;
    } catch (const qz_base::Error& e) {
      // If a case expected to succeed throws, the text is compared with "ok", which fails and
      // prints the actual error.
      EXPECT_EQ(std::string(e.what()), c.expected == "ok" ? "ok" : text + " " + c.expected) << c.name;
    }
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    for (const auto& request : server.requests()) {
      // A request is the bare header, without attributes.
      EXPECT_EQ(request.size(), 20u) << c.name;
      EXPECT_EQ(request[1], 0x01) << c.name;
    }
    // The caller's receive time-out is back.
    EXPECT_EQ(qz_net::stun::receive_timeout_us(client.fd()), 5'000'000) << c.name;
  }
}

TEST(StunBinding, EveryAttemptUsesAFreshTransactionId) {
  // A one-byte reply is unacceptable but arrives at once, so each attempt ends without waiting for
  // the time-out.
  UdpFake server([](const Bytes&, const Endpoint&) { return std::vector<UdpFake::Reply>{{Bytes{0}}}; });
  LoopbackSocket client;
  EXPECT_THROW(qz_net::stun::reflexive_address(client.fd(), qz_net::stun::to_text(server.endpoint())),
               qz_base::Error);
  auto requests = server.requests();
  // Has to stop the test on a mismatch, as the lines below index three requests.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(id_of(requests[0]), id_of(requests[1]));
  EXPECT_NE(id_of(requests[1]), id_of(requests[2]));
}

TEST(StunBinding, ASilentServerFailsWithTheLastReceiveError) {
  UdpFake server([](const Bytes&, const Endpoint&) { return std::vector<UdpFake::Reply>{}; });
  LoopbackSocket client;
  try {
    qz_net::stun::reflexive_address(client.fd(), qz_net::stun::to_text(server.endpoint()));
    FAIL() << "silent server answered";
  } catch (const qz_base::IoError& e) {
    // When nothing arrives at all, the caller gets the receive call's own error (EAGAIN, 11 on
    // Linux) rather than the "did not answer" text used for unacceptable replies.
    EXPECT_EQ(e.kind(), qz_base::IoKind::WouldBlock);
    EXPECT_EQ(std::string(e.what()), "Resource temporarily unavailable (os error 11)");
  }
  EXPECT_EQ(server.requests().size(), 3u);
  // Zero means no time-out, the default of a new socket; this test sets none, so the exchange must
  // have removed its own.
  EXPECT_EQ(qz_net::stun::receive_timeout_us(client.fd()), 0);
}

TEST(StunBinding, AnIpv6SocketRefusesAnIpv4OnlyServerWithoutSending) {
  UdpFake server([](const Bytes&, const Endpoint&) { return std::vector<UdpFake::Reply>{}; });
  LoopbackSocket client(/*v6=*/true);
  const std::string text = qz_net::stun::to_text(server.endpoint());
  try {
    qz_net::stun::reflexive_address(client.fd(), text);
    FAIL() << "no family error";
  } catch (const qz_base::Error& e) {
    // The text itself resolves; the addresses are then filtered by the socket's family and none is
    // left.
    EXPECT_EQ(std::string(e.what()), text + " resolved to no address of the right family");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(StunResolve, RefusesTextsThatAreNotHostAndPort) {
  // 65536 is one above the largest port, and an IPv6 address without brackets is refused because
  // its last colon could belong to the address or precede the port.
  for (const char* text : {"127.0.0.1", "127.0.0.1:", ":3478", "127.0.0.1:65536", "[::1]3478", "::1:3478",
                           "127.0.0.1:34x"}) {
    try {
      qz_net::stun::resolve(text);
      // Unlike FAIL, this doesn't leave the test, so the remaining texts are still tried.
      ADD_FAILURE() << text << " resolved";
    } catch (const qz_base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "invalid socket address syntax") << text;
    }
  }
  EXPECT_EQ(qz_net::stun::resolve("[::1]:3478"), std::vector<Endpoint>{ep("::1", 3478)});
  EXPECT_EQ(qz_net::stun::resolve("127.0.0.1:3478"), std::vector<Endpoint>{ep("127.0.0.1", 3478)});
}

}  // namespace
