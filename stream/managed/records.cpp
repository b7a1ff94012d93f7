/*
 * Checks the records used to authenticate a managed session and moves them over QUIC streams as
 * tagged, length-prefixed JSON. Reading goes from tag to length to body to decoding, and writing
 * mirrors that order. Decoding does not apply the field rules, so a received frame or lease still
 * has to go through its validate function. The channel binding is derived separately, from the
 * connection's own keying material.
 */
#include "stream/managed/records.hpp"

#include <cstring>

#include <openssl/crypto.h>

#include "stream/managed/policy.hpp"

namespace qz_stream::managed_session {

// The workspace and host ids need no format check because they must equal the host's own values.
void validate_lease(const ManagedLease& lease, std::string_view workspace_id, std::string_view host_id) {
  if (lease.version != 1) qz_base::fail("unsupported managed configuration version {}", lease.version);
  validate_id("session_id", lease.session_id);
  validate_id("viewer_id", lease.viewer_id);
  validate_id("user_id", lease.user_id);
  if (lease.workspace_id != workspace_id || lease.host_id != host_id) {
    qz_base::fail("controller lease target does not match managed host configuration");
  }
  if (lease.permission != "control") qz_base::fail("managed host refuses a lease without safe control permission");
  // Expiry is compared with the server_time in the same lease, so the host's clock plays no part.
  // Equal times are refused as already expired, and renew_after_ms must lie in 1 to 60000.
  if (lease.revision < 0 || lease.expires_at <= lease.server_time || lease.renew_after_ms < 1 ||
      lease.renew_after_ms > 60'000) {
    qz_base::fail("controller returned an invalid lease lifetime");
  }
}

// The signature is decoded only to prove its form, and the 64 bytes are discarded. Nothing here
// verifies it against a key.
void validate_auth_frame(const AuthFrame& frame) {
  validate_version(frame.version);
  validate_id("grant_id", frame.grant_id);
  validate_token("grant_token", frame.grant_token);
  try {
    (void)decode_hex<64>(frame.viewer_signature);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("managed viewer signature must be 128 hexadecimal characters", e);
  }
}

std::size_t frame_length(std::span<const std::uint8_t, 4> header) {
  // Each byte is widened to 32 bits before shifting, so a high first byte cannot overflow a signed
  // int. Bytes 0, 0, 1, 2 give 256 + 2 = 258.
  const std::uint32_t length = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                               std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
  if (length == 0 || length > kFrameMaxBytes) qz_base::fail("managed authentication frame length is invalid");
  return length;
}

namespace {

// Pass tag_read as true only if the tag byte was already consumed; otherwise the first length byte
// would be taken for the tag.
boost::asio::awaitable<std::string> read_frame_body(qz_net::quic::RecvStream& recv, bool tag_read) {
  if (!tag_read) {
    std::array<std::uint8_t, 1> tag{};
    co_await recv.read_exact(tag);
    if (tag[0] != kAuthStreamTag) qz_base::fail("managed authentication stream has the wrong tag");
  }
  std::array<std::uint8_t, 4> header{};
  try {
    co_await recv.read_exact(header);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("read managed authentication frame header", e);
  }
  const std::size_t length = frame_length(header);
  std::string body(length, '\0');
  try {
    co_await recv.read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
  } catch (const qz_base::Error& e) {
    // A partly received body may already hold the grant token, so it is cleared before the error
    // leaves.
    OPENSSL_cleanse(body.data(), body.size());
    throw qz_base::Error("read managed authentication frame body", e);
  }
  co_return body;
}

// Takes the caller's buffer by reference so that the guard wipes that buffer itself, whether
// decoding succeeds or throws.
template <class T>
T decode_frame(std::string& body) {
  qz_base::WipeOnExit wipe(body);
  try {
    return qz_base::json::decode<T>(body, {.max_bytes = kFrameMaxBytes});
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("decode managed authentication frame", e);
  }
}

}  // namespace

boost::asio::awaitable<AuthFrame> read_frame_tagged(qz_net::quic::RecvStream& recv, bool tag_read) {
  std::string body = co_await read_frame_body(recv, tag_read);
  co_return decode_frame<AuthFrame>(body);
}

// The tag goes first because the reader checks it before it interprets the length.
boost::asio::awaitable<void> write_frame_json(qz_net::quic::SendStream& send, std::string json) {
  qz_base::WipeOnExit wipe(json);
  const std::array<std::uint8_t, 1> tag{kAuthStreamTag};
  co_await send.write_all(tag);
  co_await write_frame_payload(send, std::move(json));
}

boost::asio::awaitable<void> write_frame_payload(qz_net::quic::SendStream& send, std::string json) {
  qz_base::WipeOnExit wipe(json);
  if (json.size() > kFrameMaxBytes) qz_base::fail("managed authentication frame is too large");
  const auto n = static_cast<std::uint32_t>(json.size());
  std::vector<std::uint8_t> out(4 + json.size());
  // The casts keep the low 8 bits of each shift, most significant byte first, to match
  // frame_length: a size of 258 is sent as 0, 0, 1, 2.
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::memcpy(out.data() + 4, json.data(), json.size());
  co_await send.write_all(std::move(out));
}

// Both ends get equal bytes only if they export from the same TLS session with the same label,
// context and length, so changing one of these on one side breaks the match.
boost::asio::awaitable<std::array<std::uint8_t, 32>> service_channel_binding(const qz_net::quic::Connection& connection) {
  std::vector<std::uint8_t> bytes;
  std::string label(kTeamExporterLabel);
  std::vector<std::uint8_t> context;  // empty
  try {
    bytes = co_await connection.export_keying_material(32, std::move(label), std::move(context));
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("derive managed channel binding", e);
  }
  // The copy below writes into a fixed array of 32 bytes: a longer result would run past its end
  // and a shorter one would leave zeros.
  if (bytes.size() != 32) qz_base::fail("derive managed channel binding");
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  co_return out;
}

boost::asio::awaitable<std::string> channel_binding(const qz_net::quic::Connection& connection) {
  const auto raw = co_await service_channel_binding(connection);
  co_return hex(raw);
}

}  // namespace qz_stream::managed_session
