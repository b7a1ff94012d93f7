// A support viewer's side of the password proof, built from the shared primitives as the viewer
// program does: start, finish with a sealed routing payload, open the descriptor, prove
// admission on a connection.
#pragma once

#include <string>

#include "stream/support/crypto.hpp"
#include "stream/support/labels.hpp"
#include "stream/support/opaque.hpp"
#include "stream/support/records.hpp"

namespace qz_test {

// The calls have a fixed order: `start`, then `finish`, then the rest. `finish` sets `context_`
// and `secret_`, on which sealing, opening, proof and reply check all work. One object follows one
// login at a time.
class SupportViewer {
 public:
  SupportViewer(std::string password, std::string attempt_id) : password_(std::move(password)) {
    std::array<std::uint8_t, 32> seed{};
    qz_stream::support_auth::crypto::system_random(seed, "random");
    signer_ = qz_stream::support_auth::crypto::SigningKey::from_seed(seed);
    attempt_ = {std::move(attempt_id), signer_.public_key, 1};
  }

  const qz_stream::support_auth::ViewerAttempt& attempt() const { return attempt_; }

  // Keeps the login state for `finish`. A second call replaces it, so a challenge made for the
  // earlier KE1 no longer fits.
  std::vector<std::uint8_t> start() {
    login_ = qz_stream::support_auth::opaque::client_login_start(bytes());
    return {login_.ke1.begin(), login_.ke1.end()};
  }

  // KE3 for the host's challenge; the context must be the one this viewer expects.
  std::vector<std::uint8_t> finish(const qz_stream::support_auth::HostChallenge& challenge,
                                   const qz_stream::support_auth::WindowBinding& expected) {
    namespace sa = qz_stream::support_auth;
    // Built from the viewer's own expectation and not copied from the challenge. Past the
    // comparison just KE2 is taken from the host, so a host naming another window or attempt is
    // refused before the password is used.
    context_ = sa::AuthContext{1, expected, attempt_};
    if (!(challenge.context == context_)) throw qz_base::Error("unexpected support context");
    const auto canonical = context_.bytes();
    const sa::opaque::Identities ids{sa::crypto::text_bytes(expected.window_id),
                                     sa::crypto::Bytes(expected.installation_public_key)};
    auto done = sa::opaque::client_login_finish(bytes(), login_, challenge.ke2, ids, canonical,
                                                sa::opaque::stretch_argon2id);
    // Reached only if the login succeeded: with a wrong password the call above throws, and no new
    // secret is stored.
    secret_ = sa::Secret(std::move(done.session_key));
    return {done.ke3.begin(), done.ke3.end()};
  }

  qz_stream::support_auth::SealedDescriptor seal_payload(std::span<const std::uint8_t> payload) const {
    namespace sa = qz_stream::support_auth;
    sa::crypto::Nonce nonce{};
    // A new nonce for each call, because the key derived from the session secret stays the same.
    sa::crypto::system_random(nonce, "random");
    return {nonce, sa::crypto::seal(secret_.cipher_for(sa::labels::kPayloadSealing), nonce, context_.bytes(), payload)};
  }

  qz_stream::support_auth::DescriptorEnvelope open(const qz_stream::support_auth::SealedDescriptor& sealed) const {
    namespace sa = qz_stream::support_auth;
    const auto plain =
        sa::crypto::open(secret_.cipher_for(sa::labels::kDescriptorSealing), sealed.nonce, context_.bytes(), sealed.ciphertext);
    // An empty result means the ciphertext, nonce, context or key does not match.
    if (!plain) throw qz_base::Error("descriptor does not open");
    return qz_base::json::decode<sa::DescriptorEnvelope>(plain->span());
  }

  qz_stream::support_auth::AdmissionProof proof(const qz_stream::support_auth::Key32& fingerprint,
                                                const qz_stream::support_auth::Key32& exporter) const {
    namespace sa = qz_stream::support_auth;
    // MAC and signature cover the same transcript. The MAC needs the session secret and the
    // signature needs the viewer's key, and the exporter ties both to one connection.
    const auto transcript = sa::admission_transcript(context_, fingerprint, exporter);
    const auto mac = secret_.mac(sa::labels::kViewerProof, transcript);
    const auto signature = signer_.sign(transcript);
    return {attempt_.attempt_id, {mac.begin(), mac.end()}, {signature.begin(), signature.end()}};
  }

  void check_reply(const qz_stream::support_auth::Key32& fingerprint, const qz_stream::support_auth::Key32& exporter,
                   const qz_stream::support_auth::Key32& reply) const {
    namespace sa = qz_stream::support_auth;
    // Same transcript as in `proof` but another label, so the viewer's own MAC sent back does not
    // pass as the host's reply.
    secret_.verify(sa::labels::kHostReply, sa::admission_transcript(context_, fingerprint, exporter), reply);
  }

 private:
  // A view into `password_`, valid as long as this object lives.
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(password_.data()), password_.size()};
  }

  std::string password_;
  qz_stream::support_auth::crypto::SigningKey signer_;
  qz_stream::support_auth::ViewerAttempt attempt_;
  qz_stream::support_auth::opaque::ClientLogin login_;
  qz_stream::support_auth::AuthContext context_;
  qz_stream::support_auth::Secret secret_;
};

}  // namespace qz_test
