// Mailbox messages, descriptors and the candidate rule, and the mailbox binding on the clock.
#include <gtest/gtest.h>

#include "stream/support/tests/helpers.hpp"

#include "base/clock.hpp"
#include "stream/support/crypto.hpp"
#include "stream/support/exchange.hpp"

namespace {

namespace rt = qz_stream::support_runtime;
namespace sa = qz_stream::support_auth;
using namespace std::chrono_literals;

using qz_test::message_of;

std::string text_of_json(const std::string& json) { return sa::crypto::base64_url(sa::crypto::text_bytes(json)); }

TEST(SupportExchange, RejectedMessageForm) {
  const std::string text = rt::message(rt::ExchangeRejected{});
  EXPECT_EQ(text.size(), 26u);
  const auto bytes = sa::crypto::base64_url_decode(text);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"kind":"rejected"})");
  EXPECT_TRUE(std::holds_alternative<rt::ExchangeRejected>(rt::decode_message(text)));
  EXPECT_ANY_THROW(rt::decode_message(text_of_json(R"({"kind":"rejected","x":1})")));
}

TEST(SupportExchange, RoundTripOfEveryKind) {
  rt::ExchangeStart start;
  start.attempt = {"a-1", {}, 1};
  start.ke1 = std::vector<std::uint8_t>(96, 5);
  rt::ExchangeFinish finish{"a-1", std::vector<std::uint8_t>(64, 3), {{}, std::vector<std::uint8_t>(20, 9)}};
  rt::ExchangeChallenge challenge;
  challenge.challenge.ke2 = std::vector<std::uint8_t>(320, 1);
  const rt::Exchange all[] = {start, challenge, finish, rt::ExchangeDescriptor{{{}, {1, 2}}}, rt::ExchangeRejected{}};
  for (const auto& e : all) EXPECT_EQ(rt::decode_message(rt::message(e)), e);
}

TEST(SupportExchange, SizeBoundsAndBase64Faults) {
  // A descriptor message padded through its ciphertext to exactly 8192 bytes of JSON.
  const std::string head = R"({"kind":"descriptor","sealed":{"nonce":[0,0,0,0,0,0,0,0,0,0,0,0],"ciphertext":[)";
  auto sized = [&](std::size_t total) {
    rt::ExchangeDescriptor d;
    std::size_t length = head.size() + 3;  // "]}}"
    while (length + (d.sealed.ciphertext.empty() ? 1 : 2) <= total) {
      length += d.sealed.ciphertext.empty() ? 1 : 2;
      d.sealed.ciphertext.push_back(1);
    }
    // Widen one entry to reach the exact size.
    for (std::size_t i = 0; length < total && i < d.sealed.ciphertext.size(); ++i, ++length) d.sealed.ciphertext[i] = 10;
    EXPECT_EQ(qz_base::json::encode(rt::Exchange(d)).size(), total);
    return rt::Exchange(d);
  };
  EXPECT_NO_THROW(rt::message(sized(8192)));
  EXPECT_EQ(message_of([&] { rt::message(sized(8193)); }), "support message too large");
  EXPECT_EQ(message_of([] { rt::decode_message(std::string(11001, 'A')); }), "support message too large");
  const std::string rejected = rt::message(rt::ExchangeRejected{});
  EXPECT_EQ(message_of([&] { rt::decode_message(rejected + "=="); }), "invalid support base64");
  EXPECT_EQ(message_of([&] { rt::decode_message(std::string(11000, 'A')); }), "support message too large");
  EXPECT_ANY_THROW(rt::decode_message(text_of_json(R"({"kind":"start","attempt":{"attempt_id":"a","viewer_public_key":[],"permission_bits":1},"ke1":"AQID"})")));
  EXPECT_ANY_THROW(rt::decode_message(text_of_json(R"({"kind":"finish","attempt_id":"a","ke3":[],"viewer_payload":{"nonce":[0,0,0,0,0,0,0,0,0,0,0,0],"ciphertext":[]},"extra":1})")));
  EXPECT_NO_THROW(rt::decode_message(text_of_json(R"({"kind":"finish","attempt_id":"a","ke3":[],"viewer_payload":{"nonce":[0,0,0,0,0,0,0,0,0,0,0,0],"ciphertext":[]}})")));
}

TEST(SupportExchange, DescriptorValidation) {
  auto direct = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("192.168.1." + std::to_string(i + 1) + ":4000");
    return out;
  };
  auto relay = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("8.8.4." + std::to_string(i + 1) + ":3478");
    return out;
  };
  struct Case {
    const char* name;
    rt::Descriptor d;
    const char* error;
  };
  const Case cases[] = {
      {"10 and 6", {2, direct(10), relay(6)}, ""},
      {"10 and 7", {2, direct(10), relay(7)}, "invalid support candidates"},
      {"none", {2, {}, {}}, "invalid support candidates"},
      {"version 1", {1, direct(1), {}}, "invalid support descriptor version"},
      {"relay repeats a direct", {2, {"8.8.4.1:3478"}, {"8.8.4.1:3478"}}, "invalid support relay candidate"},
      {"private relay", {2, {}, {"192.168.1.5:4000"}}, "invalid support relay candidate"},
      {"private direct", {2, {"192.168.1.5:4000"}, {}}, ""},
      {"port 443", {2, {"8.8.8.8:443"}, {}}, "invalid support candidate"},
      {"zone", {2, {"[fd00::1%1]:4000"}, {}}, "invalid support candidate"},
      {"unique local", {2, {"[fd00::1]:4000"}, {}}, ""},
      {"loopback", {2, {"127.0.0.1:4000"}, {}}, "invalid support candidate"},
      {"repeat", {2, {"10.0.0.1:4000", "10.0.0.1:4000"}, {}}, "invalid support candidate"},
      {"syntax", {2, {"host.example:4000"}, {}}, "invalid socket address syntax"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { rt::validate_descriptor(c.d); }), c.error) << c.name;
}

TEST(SupportExchange, MailboxFinishBindsWithin29Seconds) {
  qz_base::ManualClock clock;
  rt::Mailbox mailbox;
  mailbox["r1"] = {"a-1", "key", qz_stream::lease_clock::ClockSample::now(clock)};
  mailbox["r2"] = {"a-2", "key", qz_stream::lease_clock::ClockSample::now(clock)};
  EXPECT_EQ(message_of([&] { rt::bind_mailbox_finish(mailbox, "r1", "other", "a-1", clock); }),
            "support mailbox identity mismatch");
  clock.suspend(29s + 999ms);
  EXPECT_NO_THROW(rt::bind_mailbox_finish(mailbox, "r1", "key", "a-1", clock));
  EXPECT_EQ(message_of([&] { rt::bind_mailbox_finish(mailbox, "r1", "key", "a-1", clock); }), "unknown support mailbox");
  clock.advance(1ms);
  EXPECT_EQ(message_of([&] { rt::bind_mailbox_finish(mailbox, "r2", "key", "a-2", clock); }),
            "support mailbox identity mismatch");
  EXPECT_EQ(mailbox.count("r2"), 1u);
}

}  // namespace
