// The viewer's half of a support admission: it proves the one-time password without sending it
// (the password proof's client), binds the proof to the host's window and this attempt, opens the
// descriptor the host sealed for it, seals its own routing payload for the host, and once a QUIC
// connection to the host is up, checks the host's certificate against the descriptor and
// exchanges proofs bound to that connection's TLS channel on the admission stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "stream/support/crypto.hpp"
#include "stream/support/opaque.hpp"
#include "stream/support/records.hpp"

namespace qz_stream::support_auth {

inline constexpr std::size_t kMaxViewerPayload = 1024;
inline constexpr std::size_t kMaxSealedDescriptor = 32768;
inline constexpr qz_base::Duration kViewerAdmissionLimit = std::chrono::seconds(75);

// The routing payload the viewer seals for the host: where it can be reached.
struct ViewerRouting {
  std::vector<std::string> candidates;
};
constexpr auto qz_json_describe(const ViewerRouting*) {
  using namespace qz_base::json;
  return record<ViewerRouting>("ViewerRouting", deny_unknown, field("candidates", &ViewerRouting::candidates));
}

class ViewerSession {
 public:
  ViewerSession(AuthContext context, Secret secret) : context_(std::move(context)), secret_(std::move(secret)) {}

  const AuthContext& context() const noexcept { return context_; }

  // "support viewer payload too large" past 1024 bytes; a fresh nonce every call.
  SealedDescriptor seal_viewer_payload(crypto::Bytes payload) const;
  // The descriptor bytes; the host fingerprint stated with them is kept for the dial and the
  // admission. "support descriptor too large" past 32768 bytes, "support descriptor
  // authentication failed" for anything that does not open.
  ByteString open_descriptor(const SealedDescriptor& sealed);
  // "support descriptor has not been authenticated" before open_descriptor succeeded.
  const Key32& host_fingerprint() const;
  // "support viewer key changed" for a key pair other than the attempt's.
  AdmissionProof proof(const Key32& channel_binding, const crypto::SigningKey& key) const;
  // The host's answer on the admission stream, checked.
  void verify_host_reply(const Key32& channel_binding, crypto::Bytes reply) const;

 private:
  AuthContext context_;
  Secret secret_;
  std::optional<Key32> host_fingerprint_;
};

class ViewerHandshake {
 public:
  // "invalid support password" unless 1 to 128 bytes. The first key-exchange message is ke1().
  static ViewerHandshake start(crypto::Bytes password, ViewerAttempt attempt);

  const ViewerAttempt& attempt() const noexcept { return attempt_; }
  std::span<const std::uint8_t> ke1() const noexcept { return login_.ke1; }

  // The challenge must name exactly the expected window and this attempt ("support
  // authentication target changed"); then the password proof's finish (its errors pass: a wrong
  // password or a tampered message). The session and the third message (64 bytes).
  std::pair<ViewerSession, std::vector<std::uint8_t>> finish(crypto::Bytes password, const WindowBinding& expected,
                                                             const HostChallenge& challenge,
                                                             const opaque::Stretch& stretch = opaque::stretch_argon2id) &&;

 private:
  ViewerHandshake(ViewerAttempt attempt, opaque::ClientLogin login)
      : attempt_(std::move(attempt)), login_(std::move(login)) {}

  ViewerAttempt attempt_;
  opaque::ClientLogin login_;
};

// The admission on an established connection, under 75 s ("support authentication timed out"):
// the host's certificate must be the one the descriptor stated, then proof and answer on the
// admission stream (tag 8). Any failure, the time-out or abandoning it closes the connection
// with code 3 "support admission cancelled"; success leaves it open for the session.
boost::asio::awaitable<void> authenticate_viewer(qz_net::quic::Connection connection, const ViewerSession& session,
                                                 const crypto::SigningKey& key,
                                                 qz_base::Clock& clock = qz_base::default_clock(),
                                                 qz_base::Duration limit = kViewerAdmissionLimit);

}  // namespace qz_stream::support_auth
