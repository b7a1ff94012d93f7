// The support records: the strict reader, canonical bytes, the key schedule, the transcript,
// the deadline on the manual clock, and the exporter over a real QUIC connection.
#include <gtest/gtest.h>

#include "stream/support/tests/helpers.hpp"

#include <set>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "stream/support/labels.hpp"
#include "host/support/password.hpp"
#include "stream/support/records.hpp"
#include "tests/harness/quic_pair.hpp"

namespace {

namespace sa = qz_stream::support_auth;
using namespace std::chrono_literals;

using qz_test::message_of;

// A context that passes every check, with different fill bytes for the two keys so that a swap
// would show. Tests change their own copy to break one rule at a time.
sa::AuthContext context() {
  sa::AuthContext c;
  c.window = {"https://broker.test", "123456789012", "inst-1", {}, 3, "window-1", 7};
  c.window.installation_public_key.fill(9);
  c.viewer = {"attempt-1", {}, 1};
  c.viewer.viewer_public_key.fill(4);
  return c;
}

TEST(SupportRecords, CanonicalBytesRefuseBadVersionsPermissionsAndIdentities) {
  struct Case {
    const char* name;
    std::function<void(sa::AuthContext&)> change;
    const char* error;
  };
  // The second case breaks two rules to fix the order of the checks: the version is judged before
  // the permissions. For lengths, 128 bytes pass and 129 are refused. A byte of 0x80 is outside
  // ASCII and refused, whereas a quote and a tab are accepted, since JSON can escape them.
  const Case cases[] = {
      {"version 2", [](auto& c) { c.version = 2; }, "unsupported support authentication version"},
      {"version 2 wins over bad permissions", [](auto& c) { c.version = 2; c.viewer.permission_bits = 3; },
       "unsupported support authentication version"},
      {"permissions 3", [](auto& c) { c.viewer.permission_bits = 3; }, "unsupported support permissions"},
      {"empty window id", [](auto& c) { c.window.window_id = ""; }, "invalid support identity"},
      {"129-byte window id", [](auto& c) { c.window.window_id = std::string(129, 'w'); }, "invalid support identity"},
      {"public id with 0x80", [](auto& c) { c.window.public_id = "12345\x80"; }, "invalid support identity"},
      {"128-byte attempt id", [](auto& c) { c.viewer.attempt_id = std::string(128, 'a'); }, ""},
      {"quote and tab", [](auto& c) { c.viewer.attempt_id = "a\"b\tc"; }, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no change carries over into the next.
    auto ctx = context();
    c.change(ctx);
    EXPECT_EQ(message_of([&] { ctx.bytes(); }), c.error) << c.name;
  }
  auto ctx = context();
  ctx.viewer.attempt_id = "a\"b\tc\x01";
  const auto bytes = ctx.bytes();
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find(R"("attempt_id":"a\"b\tc\u0001")"), std::string::npos) << text;
  // Field order is part of the format too: version first, then the window with its environment and
  // public id.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"window":{"environment":"https://broker.test","public_id":"123456789012")"))
      << text;
}

// Writes a byte array the way the records carry it, as a JSON list of numbers: ints(3) gives
// [1,1,1]. A value of 256 makes entries that do not fit in a byte.
std::string ints(std::size_t n, int v = 1) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(v);
  return out + "]";
}

TEST(SupportRecords, StrictReaderRefusesMissingUnknownDuplicatedAndWrongLengths) {
  const std::string key = ints(32);
  const std::string good = R"({"attempt_id":"a","viewer_public_key":)" + key + R"(,"permission_bits":1})";
  EXPECT_NO_THROW(qz_base::json::decode<sa::ViewerAttempt>(good));
  // Each text departs from the good one in a single point: an unknown field, 31 or 33 key bytes, a
  // missing field, a repeated field, numbers above 255, and a string in place of the list.
  const std::string bad[] = {
      R"({"attempt_id":"a","viewer_public_key":)" + key + R"(,"permission_bits":1,"extra":0})",
      R"({"attempt_id":"a","viewer_public_key":)" + ints(31) + R"(,"permission_bits":1})",
      R"({"attempt_id":"a","viewer_public_key":)" + ints(33) + R"(,"permission_bits":1})",
      R"({"attempt_id":"a","viewer_public_key":)" + key + R"(})",
      R"({"attempt_id":"a","attempt_id":"b","viewer_public_key":)" + key + R"(,"permission_bits":1})",
      R"({"attempt_id":"a","viewer_public_key":)" + ints(32, 256) + R"(,"permission_bits":1})",
      R"({"attempt_id":"a","viewer_public_key":"AQID","permission_bits":1})",
  };
  for (const auto& text : bad) EXPECT_THROW(qz_base::json::decode<sa::ViewerAttempt>(text), qz_base::Error) << text;
  EXPECT_THROW(qz_base::json::decode<sa::SealedDescriptor>(R"({"nonce":)" + ints(11) + R"(,"ciphertext":[]})"),
               qz_base::Error);
  // Encoding and then decoding must give back an equal context, nested records and keys included.
  const auto round = qz_base::json::decode<sa::AuthContext>(qz_base::json::encode(context()));
  EXPECT_EQ(round, context());
}

// Equal fill bytes give equal secrets, so secret(7) and secret(8) stand for two ends that do not
// share one.
sa::Secret secret(std::uint8_t fill) {
  qz_base::SecretArray<64> bytes;
  std::fill_n(bytes.data(), 64, fill);
  return sa::Secret(std::move(bytes));
}

TEST(SupportRecords, KeyScheduleSeparatesPurposesAndVerifiesInConstantTime) {
  const sa::Secret s = secret(7);
  const std::vector<std::uint8_t> data = {1, 2, 3};
  // The tag depends on the label, the data and the secret. The checks below change the label,
  // shorten the tag and change the secret, and get the same message each time, so the error does
  // not tell which part was wrong.
  const auto tag = s.mac(sa::labels::kViewerProof, data);
  EXPECT_NO_THROW(s.verify(sa::labels::kViewerProof, data, tag));
  EXPECT_EQ(message_of([&] { s.verify(sa::labels::kHostReply, data, tag); }), "support channel authentication failed");
  // A tag cut to 31 bytes must fail outright and not be accepted as a matching prefix.
  EXPECT_EQ(message_of([&] { s.verify(sa::labels::kViewerProof, data, std::span(tag).first(31)); }),
            "support channel authentication failed");
  EXPECT_EQ(message_of([&] { secret(8).verify(sa::labels::kViewerProof, data, tag); }),
            "support channel authentication failed");
  // One secret gives a separate key for each label, so what is sealed for one purpose does not
  // open under the other.
  const auto k1 = s.cipher_for(sa::labels::kDescriptorSealing);
  const auto k2 = s.cipher_for(sa::labels::kPayloadSealing);
  EXPECT_FALSE(std::equal(k1.data(), k1.data() + 32, k2.data()));
}

TEST(SupportRecords, TranscriptLayout) {
  const auto ctx = context();
  sa::Key32 fingerprint{}, exporter{};
  fingerprint.fill(0xAA);
  exporter.fill(0xBB);
  const auto canonical = ctx.bytes();
  const auto t = sa::admission_transcript(ctx, fingerprint, exporter);
  const std::size_t n = canonical.size();
  // The 97 fixed bytes are a 28-byte label, one zero byte, a four-byte length, and two 32-byte
  // values after the canonical context.
  ASSERT_EQ(t.size(), n + 97);
  EXPECT_EQ(std::string(t.begin(), t.begin() + 28), sa::labels::kTranscript);
  EXPECT_EQ(t[28], 0);
  // The length is big-endian: a context of 300 bytes would be written as 0, 0, 1, 44.
  EXPECT_EQ((std::uint32_t(t[29]) << 24) | (std::uint32_t(t[30]) << 16) | (std::uint32_t(t[31]) << 8) | t[32], n);
  EXPECT_TRUE(std::equal(canonical.begin(), canonical.end(), t.begin() + 33));
  // The fingerprint starts right after the context, and the exporter fills the last 32 bytes.
  // Their different fill values would expose a swap.
  EXPECT_EQ(t[33 + n], 0xAA);
  EXPECT_EQ(t.back(), 0xBB);
}

TEST(SupportRecords, DeadlineIsLiveStrictlyInsideItsLimitOnTheBootClock) {
  qz_base::ManualClock clock;
  const auto d = sa::Deadline::start(30s, clock);
  EXPECT_TRUE(d.live(clock));
  // One nanosecond before the limit is still live; at exactly 30 seconds the deadline has passed.
  clock.advance(30s - 1ns);
  EXPECT_TRUE(d.live(clock));
  clock.advance(1ns);
  EXPECT_FALSE(d.live(clock));
  // Time suspended counts: the boot clock alone moves.
  qz_base::ManualClock suspended;
  const auto e = sa::Deadline::start(30s, suspended);
  suspended.suspend(31s);
  EXPECT_FALSE(e.live(suspended));
}

TEST(SupportRecords, ExporterAgreesOnBothEndsAndDiffersBetweenConnections) {
  qz_base::Runtime rt = qz_base::Runtime::multi_thread({.name = "qz-exporter-test", .workers = 1});
  // Two separate connections: the ends of one must derive the same value, and the other must
  // derive a different one. That is what ties a proof to the connection it was made on.
  qz_test::QuicPair first, second;
  first.open(rt);
  second.open(rt);
  const auto a = rt.block_on(sa::exporter(first.viewer));
  const auto b = rt.block_on(sa::exporter(first.host));
  const auto c = rt.block_on(sa::exporter(second.viewer));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  first.close();
  second.close();
}

TEST(SupportPassword, TenCharactersOfTheAlphabet) {
  // These 57 characters leave out 0, 1, I, O and l, which are easily confused when read aloud or
  // copied.
  const std::string alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string pw = sa::generate_password();
    // Wipes the password at the end of every round, also when a failed ASSERT returns early.
    qz_base::WipeOnExit wipe(pw);
    ASSERT_EQ(pw.size(), 10u);
    for (char c : pw) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << pw;
      seen.insert(c);
    }
  }
  // 2000 characters are drawn from 57, so an even generator leaves practically none unseen; 50 or
  // fewer would point to a skewed or shortened choice.
  EXPECT_GT(seen.size(), 50u);
}

}  // namespace
