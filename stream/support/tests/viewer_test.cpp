// The viewer's session after a password proof: the bounds of the sealed descriptor and of its own
// payload, the descriptor envelope's strict shape, and the proof's preconditions. The host's side
// is played with the same session secret, as the host derives it.
#include <gtest/gtest.h>

#include "stream/support/broker.hpp"
#include "stream/support/labels.hpp"
#include "stream/support/tests/helpers.hpp"
#include "stream/support/viewer.hpp"

namespace {

namespace sa = qz_stream::support_auth;
using qz_test::message_of;

// Built afresh on each call from the bytes 0 to 63, so the session and the test's host side hold
// equal secrets without sharing one object.
sa::Secret secret() {
  qz_base::SecretArray<64> bytes;
  for (std::size_t i = 0; i < 64; ++i) bytes.span()[i] = static_cast<std::uint8_t>(i);
  return sa::Secret(std::move(bytes));
}

struct SessionTest : ::testing::Test {
  sa::crypto::SigningKey key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    return sa::crypto::SigningKey::from_seed(seed);
  }();
  // Members are initialised in declaration order: the context takes its public key from the member
  // above, and the session takes the context. Reordering them would read a member before it
  // exists.
  sa::AuthContext context{1, qz_test::support_binding(), {"attempt-1", key.public_key, 1}};
  sa::ViewerSession session{context, secret()};

  // What the host seals: `plaintext` under the descriptor key of the same secret.
  sa::SealedDescriptor host_sealed(const std::string& plaintext) const {
    sa::SealedDescriptor sealed;
    // A fixed nonce keeps the sealed bytes the same from run to run; seal_viewer_payload draws a
    // random one instead.
    sealed.nonce.fill(3);
    sealed.ciphertext = sa::crypto::seal(secret().cipher_for(sa::labels::kDescriptorSealing), sealed.nonce,
                                         context.bytes(), qz_test::text_bytes(plaintext));
    return sealed;
  }
  // The descriptor goes in as an encoded byte string, not as nested JSON, so the session hands it
  // back unparsed. A fingerprint_numbers of 3 writes 9,9,9, and extra must bring its own leading
  // comma because it lands just before the closing brace.
  std::string envelope(const std::string& descriptor_json, std::size_t fingerprint_numbers = 32,
                       const std::string& extra = "") const {
    std::string numbers;
    for (std::size_t i = 0; i < fingerprint_numbers; ++i) numbers += (i ? ",9" : "9");
    return R"({"descriptor":)" + qz_base::json::encode(sa::ByteString(descriptor_json.begin(), descriptor_json.end())) +
           R"(,"host_fingerprint":[)" + numbers + "]" + extra + "}";
  }
};

TEST_F(SessionTest, TheOpenedDescriptorGivesItsBytesAndTheHostFingerprint) {
  EXPECT_EQ(message_of([&] { (void)session.host_fingerprint(); }), "support descriptor has not been authenticated");
  const auto bytes = session.open_descriptor(host_sealed(envelope(R"({"version":2})")));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"version":2})");
  sa::Key32 nines{};
  nines.fill(9);
  EXPECT_EQ(session.host_fingerprint(), nines);
}

TEST_F(SessionTest, SealedDescriptorsOutsideTheBoundsOrTheShapeAreRefused) {
  struct Case {
    const char* what;
    sa::SealedDescriptor sealed;
    std::string error;  // "" for "some JSON reader error"
  };
  // 32769 bytes are one past kMaxSealedDescriptor and 32768 sit exactly on it; 15 bytes are one
  // short of the 16 that open_descriptor asks for before it tries to decrypt.
  sa::SealedDescriptor huge;
  huge.ciphertext.assign(32769, 0);
  sa::SealedDescriptor largest;
  largest.ciphertext.assign(32768, 0);
  sa::SealedDescriptor short_one;
  short_one.ciphertext.assign(15, 0);
  sa::SealedDescriptor tampered = host_sealed(envelope("{}"));
  tampered.ciphertext[0] ^= 1;
  sa::SealedDescriptor other_nonce = host_sealed(envelope("{}"));
  other_nonce.nonce[0] ^= 1;
  const std::vector<Case> cases = {
      {"32769 bytes", huge, "support descriptor too large"},
      // The largest one passes the bound and fails only on its tag.
      {"32768 bytes", largest, "support descriptor authentication failed"},
      {"15 bytes", short_one, "support descriptor authentication failed"},
      {"a flipped byte", tampered, "support descriptor authentication failed"},
      {"another nonce", other_nonce, "support descriptor authentication failed"},
      {"an extra key", host_sealed(envelope("{}", 32, R"(,"more":1)")), ""},
      {"31 fingerprint numbers", host_sealed(envelope("{}", 31)), ""},
      {"no descriptor", host_sealed(R"({"host_fingerprint":[])"), ""},
  };
  for (const Case& c : cases) {
    // A new session per case starts without a fingerprint, so the check at the end shows that this
    // failed open stored none.
    sa::ViewerSession fresh{context, secret()};
    const std::string error = message_of([&] { (void)fresh.open_descriptor(c.sealed); });
    // The envelopes with an extra key or 31 numbers decrypt correctly and fail in the JSON reader,
    // whose wording is not fixed here.
    if (c.error.empty()) {
      EXPECT_NE(error, "") << c.what;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_EQ(message_of([&] { (void)fresh.host_fingerprint(); }), "support descriptor has not been authenticated")
        << c.what;
  }
}

TEST_F(SessionTest, TheViewerPayloadIsBoundedAndOpensOnlyForTheHostsKey) {
  const std::vector<std::uint8_t> largest(1024, 'x');
  const auto sealed = session.seal_viewer_payload(largest);
  // Opening as the host does takes the same secret, the payload label and the same context bytes;
  // a change in one of them would make it fail.
  const auto opened = sa::crypto::open(secret().cipher_for(sa::labels::kPayloadSealing), sealed.nonce, context.bytes(),
                                       sealed.ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->span().begin(), opened->span().end()), largest);
  // Not under the descriptor's key: the purposes are separate.
  EXPECT_FALSE(sa::crypto::open(secret().cipher_for(sa::labels::kDescriptorSealing), sealed.nonce, context.bytes(),
                                sealed.ciphertext));
  // Sealing the same payload again gives another nonce, because the key stays the same for the
  // whole session and a nonce must not repeat under it.
  EXPECT_NE(session.seal_viewer_payload(largest).nonce, sealed.nonce);
  EXPECT_EQ(message_of([&] { (void)session.seal_viewer_payload(std::vector<std::uint8_t>(1025, 'x')); }),
            "support viewer payload too large");
}

TEST_F(SessionTest, TheProofNeedsTheOpenedDescriptorAndTheAttemptsKey) {
  const sa::Key32 binding{};
  // The key is right, so proof passes its key check and stops at the missing fingerprint. Once the
  // descriptor is open, a key from another seed is refused on the key check instead.
  EXPECT_EQ(message_of([&] { (void)session.proof(binding, key); }), "support descriptor has not been authenticated");
  (void)session.open_descriptor(host_sealed(envelope("{}")));
  std::array<std::uint8_t, 32> other_seed{};
  other_seed.fill(8);
  EXPECT_EQ(message_of([&] { (void)session.proof(binding, sa::crypto::SigningKey::from_seed(other_seed)); }),
            "support viewer key changed");
  const sa::AdmissionProof proof = session.proof(binding, key);
  EXPECT_EQ(proof.attempt_id, "attempt-1");
  sa::Key32 nines{};
  nines.fill(9);
  // Rebuilt from the test's own context, fingerprint and binding, so the signature and the MAC are
  // checked against exactly what the viewer is meant to cover.
  const auto transcript = sa::admission_transcript(context, nines, binding);
  EXPECT_TRUE(sa::crypto::verify_signature(key.public_key, transcript, proof.signature));
  EXPECT_NO_THROW(secret().verify(sa::labels::kViewerProof, transcript, proof.mac));
  // The host's answer is its own MAC, never the viewer's.
  EXPECT_EQ(message_of([&] { session.verify_host_reply(binding, proof.mac); }), "support channel authentication failed");
  // The host answers over the same transcript under another label, and that label alone makes the
  // two MACs differ.
  const auto host_mac = secret().mac(sa::labels::kHostReply, transcript);
  EXPECT_NO_THROW(session.verify_host_reply(binding, host_mac));
}

TEST(SupportViewerHandshake, PasswordsOutsideOneTo128BytesAreRefusedBeforeAnyMessage) {
  const sa::ViewerAttempt attempt{"attempt-1", {}, 1};
  // 0 and 129 lie just outside the range on either side; 128, tried after the loop, is the longest
  // accepted.
  for (std::size_t size : {std::size_t(0), std::size_t(129)}) {
    const std::string password(size, 'p');
    EXPECT_EQ(message_of([&] { (void)sa::ViewerHandshake::start(qz_test::text_bytes(password), attempt); }),
              "invalid support password")
        << size;
  }
  const std::string longest(128, 'p');
  EXPECT_EQ(sa::ViewerHandshake::start(qz_test::text_bytes(longest), attempt).ke1().size(), sa::kKe1Size);
}

TEST(SupportBrokerOrigin, TheWindowsEnvironmentIsTheBrokersOrigin) {
  namespace rt = qz_stream::support_runtime;
  // Default ports disappear, 443 for https and 80 for http, while 8443 and 4000 stay. The trailing
  // slash goes and an IPv6 host keeps its brackets.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://broker.test/", "https://broker.test"},
      {"https://broker.test", "https://broker.test"},
      {"https://broker.test:443/", "https://broker.test"},
      {"https://broker.test:8443", "https://broker.test:8443"},
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4000"},
      {"http://[::1]:80", "http://[::1]"},
  };
  for (const auto& [authority, origin] : cases) {
    EXPECT_EQ(rt::broker_origin(rt::authority(authority)), origin) << authority;
  }
}

}  // namespace
