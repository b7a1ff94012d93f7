/*
 * Takes a support viewer's connection from its first stream to an admitted media stream. Both
 * public coroutines run the same authenticate sequence: proof_step reads and checks the proof, the
 * local user may be asked, the window approves that admission's generation, and reply_step answers
 * and accepts the viewer's next stream. Failures travel as exceptions, and the guard each public
 * coroutine holds is disarmed only once the sequence has returned.
 */
#include "host/support/admission.hpp"

#include <fmt/format.h>

#include "host/session/approval.hpp"
#include "host/session/peer.hpp"

namespace qz_stream::support_auth {

namespace {

boost::asio::awaitable<AdmissionOutcome> proof_step(qz_net::quic::BiStream& stream, qz_net::quic::Connection connection,
                                                    HostWindow& window, bool read_tag) {
  // Starts out as the expected tag, so the check below passes by itself when the caller has
  // consumed the byte already; reading again then would take the first byte of the frame instead.
  std::uint8_t tag = kAuthenticationTag;
  if (read_tag) co_await stream.second.read_exact(std::span<std::uint8_t>(&tag, 1));
  if (tag != kAuthenticationTag) qz_base::fail("support authentication required");
  const std::vector<std::uint8_t> body = co_await read_frame(stream.second);
  const auto proof = qz_base::json::decode<AdmissionProof>(std::span<const std::uint8_t>(body), {.max_bytes = kMaxFrame});
  // Derived from the connection and not from the decoded message, so the proof is judged against a
  // value that the message does not supply.
  const Key32 exporter_value = co_await exporter(connection);
  co_return window.admit(proof, exporter_value, connection);
}

boost::asio::awaitable<qz_net::quic::BiStream> reply_step(qz_net::quic::BiStream& stream,
                                                          qz_net::quic::Connection connection, const Key32& reply) {
  co_await write_frame(stream.first, qz_base::json::encode(reply));
  co_await stream.first.finish();
  qz_net::quic::BiStream media = co_await connection.accept_bi();
  if (connection.close_reason()) qz_base::fail("support stopped before media admission");
  co_return media;
}

// Each call gets the full kAuthenticationStep, so the proof and the reply may take 8 s apiece.
// Only a timeout is renamed to `message`; other errors of the step pass through as they are.
template <class T>
boost::asio::awaitable<T> within(qz_base::Clock& clock, std::string_view message, boost::asio::awaitable<T> step) {
  try {
    co_return co_await qz_base::timeout(clock, kAuthenticationStep, std::move(step));
  } catch (const qz_base::TimedOut&) {
    qz_base::fail("{}", message);
  }
}

}  // namespace

// Each byte is padded to two digits, so the suffix has 12 characters whatever the key: 01 ab 00 ff
// 10 7c gives 01ab00ff107c.
std::string approval_user_id(const Key32& key) {
  return fmt::format("Anonymous support viewer · {:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", key[0], key[1], key[2], key[3],
                     key[4], key[5]);
}

namespace {

// Both timed steps and the local approval between them, the guard armed throughout.
boost::asio::awaitable<qz_net::quic::BiStream> authenticate(qz_net::quic::BiStream& stream,
                                                            qz_net::quic::Connection connection, HostWindow& window,
                                                            qz_base::Clock& clock, bool read_tag) {
  const AdmissionOutcome outcome =
      co_await within(clock, "support authentication timed out", proof_step(stream, connection, window, read_tag));
  // A reconnect, or a window without a gate, skips the question. The wait for the person stands
  // outside `within`, so the 8 s limit does not run while they decide.
  if (!outcome.reconnect) {
    if (auto gate = window.approval_gate()) {
      auto peer = std::make_shared<qz_stream::session_peer::QuicPeer>(connection);
      const bool approved = co_await gate->request(peer, approval_user_id(outcome.viewer_public_key), "control", false);
      if (!approved) qz_base::fail("support approval denied");
    }
  }
  window.approve_admission(outcome.generation);
  // The connection may have closed while the question was open; then no reply is written.
  if (connection.close_reason()) qz_base::fail("support stopped during approval");
  co_return co_await within(clock, "support media stream timed out", reply_step(stream, connection, outcome.reply_mac));
}

}  // namespace

boost::asio::awaitable<qz_net::quic::BiStream> authenticate_host(qz_net::quic::BiStream stream,
                                                                 qz_net::quic::Connection connection,
                                                                 std::shared_ptr<HostWindow> window,
                                                                 qz_base::Clock& clock) {
  CloseOnCancel guard(connection);
  qz_net::quic::BiStream media = co_await authenticate(stream, connection, *window, clock, true);
  guard.disarm();
  co_return media;
}

boost::asio::awaitable<AttendedAdmission> authenticate_attended(qz_net::quic::BiStream stream,
                                                                qz_net::quic::Connection connection,
                                                                std::shared_ptr<HostWindow> window,
                                                                qz_base::Clock& clock) {
  CloseOnCancel guard(connection);
  AttendedAdmission out;
  out.media = co_await authenticate(stream, connection, *window, clock, false);
  // Admitted, but the window cannot vouch for this connection: the viewer is told so by name.
  std::shared_ptr<const qz_base::Error> unavailable;
  try {
    out.view = co_await window->authenticated_view(connection);
  } catch (const qz_base::Error& e) {
    unavailable = e.clone();
  }
  // Disarmed before the explicit close, so that the guard does not act on the throw below and this
  // reason is the one given. It is still armed while the view is awaited, which covers abandonment
  // there.
  guard.disarm();
  if (unavailable) {
    connection.close(3, "attended capability unavailable");
    throw qz_base::Error("attended capability unavailable", *unavailable);
  }
  co_return out;
}

}  // namespace qz_stream::support_auth
