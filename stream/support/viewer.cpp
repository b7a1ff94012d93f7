/*
 * Carries a viewer from password login to an admitted QUIC connection, with one session secret
 * behind the later steps. ViewerHandshake::start makes the login state and first message; finish
 * checks the host's challenge against the attempt and turns the session key into a ViewerSession.
 * That session must open the sealed descriptor before it can prove or verify anything, because
 * open_descriptor stores the host fingerprint that both transcripts include. authenticate_viewer
 * then runs the certificate check, the proof and the host's reply under one time limit. Labels
 * split the secret by purpose, and sealing and opening are tied to the context's bytes.
 */
#include "stream/support/viewer.hpp"

#include <memory>

#include "base/error.hpp"
#include "base/json.hpp"
#include "net/identity.hpp"
#include "stream/support/frames.hpp"
#include "stream/support/labels.hpp"

namespace qz_stream::support_auth {

namespace {

// The same identities the host's window uses: the window id for the client, the installation's
// public key for the server.
opaque::Identities identities_of(const WindowBinding& window) {
  return {crypto::text_bytes(window.window_id), crypto::Bytes(window.installation_public_key)};
}

// The host must present the certificate the opened descriptor named.
void check_host_certificate(const qz_net::quic::Connection& connection, const ViewerSession& session) {
  const auto chain = connection.peer_certificates();
  if (chain.empty() || chain.front().empty()) qz_base::fail("support host certificate absent");
  // Throws if the descriptor has not been opened, so a connection cannot pass without a
  // fingerprint to compare with.
  const Key32& expected = session.host_fingerprint();
  if (!qz_net::fingerprint_equal(qz_net::sha256(chain.front()), expected)) {
    qz_base::fail("support host certificate mismatch");
  }
}

boost::asio::awaitable<void> admit(qz_net::quic::Connection connection, const ViewerSession& session,
                                   const crypto::SigningKey& key) {
  // Comes before the stream is opened, so a host with the wrong certificate receives no proof.
  check_host_certificate(connection, session);
  std::shared_ptr<Key32> binding = std::make_shared<Key32>(co_await exporter(connection));
  qz_net::quic::BiStream stream = co_await connection.open_bi();
  std::vector<std::uint8_t> tag(1, kAuthenticationTag);
  co_await stream.first.write_all(std::move(tag));
  std::string proof = qz_base::json::encode(session.proof(*binding, key));
  co_await write_frame(stream.first, proof);
  // Ends the sending half; the reply arrives on the other half of the same stream.
  co_await stream.first.finish();
  std::vector<std::uint8_t> body = co_await read_frame(stream.second);
  ByteString reply = qz_base::json::decode<ByteString>(std::span<const std::uint8_t>(body), {.max_bytes = kMaxFrame});
  session.verify_host_reply(*binding, reply);
}

}  // namespace

SealedDescriptor ViewerSession::seal_viewer_payload(crypto::Bytes payload) const {
  if (payload.size() > kMaxViewerPayload) qz_base::fail("support viewer payload too large");
  SealedDescriptor sealed;
  // Payloads sealed in one session share a key, so a repeated nonce would break the encryption.
  // The draw sits outside the try, so its failure keeps its own message.
  crypto::system_random(sealed.nonce, "secure random unavailable");
  try {
    sealed.ciphertext =
        crypto::seal(secret_.cipher_for(labels::kPayloadSealing), sealed.nonce, context_.bytes(), payload);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("support viewer payload encryption failed", e);
  }
  return sealed;
}

ByteString ViewerSession::open_descriptor(const SealedDescriptor& sealed) {
  if (sealed.ciphertext.size() > kMaxSealedDescriptor) qz_base::fail("support descriptor too large");
  if (sealed.ciphertext.size() < 16) qz_base::fail("support descriptor authentication failed");
  const auto plain =
      crypto::open(secret_.cipher_for(labels::kDescriptorSealing), sealed.nonce, context_.bytes(), sealed.ciphertext);
  if (!plain) qz_base::fail("support descriptor authentication failed");
  auto envelope = qz_base::json::decode<DescriptorEnvelope>(plain->span(), {.max_bytes = kMaxSealedDescriptor});
  // Reached after decryption and decoding have both succeeded, so a failed call leaves the stored
  // fingerprint as it was.
  host_fingerprint_ = envelope.host_fingerprint;
  return std::move(envelope.descriptor);
}

const Key32& ViewerSession::host_fingerprint() const {
  if (!host_fingerprint_) qz_base::fail("support descriptor has not been authenticated");
  return *host_fingerprint_;
}

AdmissionProof ViewerSession::proof(const Key32& channel_binding, const crypto::SigningKey& key) const {
  if (key.public_key != context_.viewer.viewer_public_key) qz_base::fail("support viewer key changed");
  // One transcript carries both proofs: the MAC shows the password-derived secret, the signature
  // the attempt's key pair. Covering the channel binding keeps them from being replayed on another
  // connection.
  const ByteString transcript = admission_transcript(context_, host_fingerprint(), channel_binding);
  const auto mac = secret_.mac(labels::kViewerProof, transcript);
  const auto signature = key.sign(transcript);
  return {context_.viewer.attempt_id, {mac.begin(), mac.end()}, {signature.begin(), signature.end()}};
}

void ViewerSession::verify_host_reply(const Key32& channel_binding, crypto::Bytes reply) const {
  secret_.verify(labels::kHostReply, admission_transcript(context_, host_fingerprint(), channel_binding), reply);
}

ViewerHandshake ViewerHandshake::start(crypto::Bytes password, ViewerAttempt attempt) {
  if (password.empty() || password.size() > 128) qz_base::fail("invalid support password");
  return ViewerHandshake(std::move(attempt), opaque::client_login_start(password));
}

// The && makes callers write std::move(handshake).finish(...), marking the login state as spent
// after one challenge. The password must be the one given to start.
std::pair<ViewerSession, std::vector<std::uint8_t>> ViewerHandshake::finish(crypto::Bytes password,
                                                                            const WindowBinding& expected,
                                                                            const HostChallenge& challenge,
                                                                            const opaque::Stretch& stretch) && {
  // The whole context is compared: the window the broker named and this attempt, nothing else.
  if (!(challenge.context.window == expected) || !(challenge.context.viewer == attempt_)) {
    qz_base::fail("support authentication target changed");
  }
  const ByteString canonical = challenge.context.bytes();
  opaque::ClientFinish done =
      opaque::client_login_finish(password, login_, challenge.ke2, identities_of(expected), canonical, stretch);
  ViewerSession session(challenge.context, Secret(std::move(done.session_key)));
  return {std::move(session), std::vector<std::uint8_t>(done.ke3.begin(), done.ke3.end())};
}

boost::asio::awaitable<void> authenticate_viewer(qz_net::quic::Connection connection, const ViewerSession& session,
                                                 const crypto::SigningKey& key, qz_base::Clock& clock,
                                                 qz_base::Duration limit) {
  // Armed before the first await and disarmed after a full success, so an exception, a time-out or
  // a cancelled coroutine closes the connection on the way out.
  CloseOnCancel guard(connection);
  try {
    co_await qz_base::timeout(clock, limit, admit(connection, session, key));
  } catch (const qz_base::TimedOut& e) {
    throw qz_base::Error("support authentication timed out", e);
  }
  guard.disarm();
}

}  // namespace qz_stream::support_auth
