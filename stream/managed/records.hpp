// What a Team viewer and an enrolled host say to each other, and what the host says to the
// controller about it: the grant frame, the lease, the consume request, the two-byte local
// approval messages and the channel binding that ties a grant and a lease to this one TLS
// session.
//
// The managed authentication stream: the tag byte 6 in each direction, then one frame (a 4-byte
// big-endian length of 1..4096, then compact JSON); the writer then finishes its half. A length
// is checked before any buffer is sized for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_stream::managed_session {

inline constexpr std::uint8_t kAuthStreamTag = 6;
inline constexpr std::size_t kFrameMaxBytes = 4096;
// The TLS exporter label of the channel binding: 24 ASCII bytes, the same on viewer and host.
inline constexpr std::string_view kTeamExporterLabel = "quenzel-team-binding-v01";
static_assert(kTeamExporterLabel.size() == 24);
// The label that begins the message a viewer signs for the controller: 15 ASCII bytes.
inline constexpr std::string_view kTeamSignatureLabel = "quenzel-team-v1";
static_assert(kTeamSignatureLabel.size() == 15);

inline constexpr std::array<std::uint8_t, 2> kApprovalHello{0x07, 0x01};
inline constexpr std::array<std::uint8_t, 2> kApprovalPending{0x01, 0x00};
inline constexpr std::array<std::uint8_t, 2> kApprovalApproved{0x01, 0x01};
inline constexpr std::array<std::uint8_t, 2> kApprovalDenied{0x01, 0x02};

struct AuthFrame {
  std::uint8_t version = 1;
  std::string grant_id;
  std::string grant_token;       // a secret: never shown
  std::string viewer_signature;  // 128 hex digits
};

constexpr auto qz_json_describe(const AuthFrame*) {
  using namespace qz_base::json;
  return record<AuthFrame>("AuthFrame", deny_unknown, field("version", &AuthFrame::version),
                           field("grant_id", &AuthFrame::grant_id),
                           field("grant_token", &AuthFrame::grant_token).secret(),
                           field("viewer_signature", &AuthFrame::viewer_signature).secret());
}

struct ConsumeRequest {
  std::uint8_t version = 1;
  std::string grant_id;
  std::string grant_token;
  std::string viewer_signature;
  std::string channel_binding;
  std::vector<std::string> capabilities{"managed-multi-client-v1", "team-owner-role-v1"};
};

constexpr auto qz_json_describe(const ConsumeRequest*) {
  using namespace qz_base::json;
  return record<ConsumeRequest>("ConsumeRequest", deny_unknown, field("version", &ConsumeRequest::version),
                                field("grant_id", &ConsumeRequest::grant_id),
                                field("grant_token", &ConsumeRequest::grant_token).secret(),
                                field("viewer_signature", &ConsumeRequest::viewer_signature).secret(),
                                field("channel_binding", &ConsumeRequest::channel_binding),
                                field("capabilities", &ConsumeRequest::capabilities));
}

struct ManagedLease {
  std::uint8_t version = 1;
  std::string session_id;
  std::string workspace_id;
  std::string host_id;
  std::string viewer_id;
  std::string user_id;
  std::string permission;
  bool clipboard = false;
  std::optional<bool> team_owner;
  std::optional<bool> local_approval_required;
  std::int64_t revision = 0;
  std::int64_t server_time = 0;
  std::int64_t expires_at = 0;
  std::uint64_t renew_after_ms = 0;

  friend bool operator==(const ManagedLease&, const ManagedLease&) = default;
};

constexpr auto qz_json_describe(const ManagedLease*) {
  using namespace qz_base::json;
  return record<ManagedLease>(
      "ManagedLease", deny_unknown, field("version", &ManagedLease::version),
      field("session_id", &ManagedLease::session_id), field("workspace_id", &ManagedLease::workspace_id),
      field("host_id", &ManagedLease::host_id), field("viewer_id", &ManagedLease::viewer_id),
      field("user_id", &ManagedLease::user_id), field("permission", &ManagedLease::permission),
      field("clipboard", &ManagedLease::clipboard), field("team_owner", &ManagedLease::team_owner),
      field("local_approval_required", &ManagedLease::local_approval_required),
      field("revision", &ManagedLease::revision), field("server_time", &ManagedLease::server_time),
      field("expires_at", &ManagedLease::expires_at), field("renew_after_ms", &ManagedLease::renew_after_ms));
}

// The checks of a lease against this host's workspace and host ids, first failure wins.
void validate_lease(const ManagedLease& lease, std::string_view workspace_id, std::string_view host_id);
// The frame's own checks: version, grant id, token, and the signature's 64 bytes.
void validate_auth_frame(const AuthFrame& frame);

// The 4-byte length of a frame: "managed authentication frame length is invalid" unless 1..4096.
std::size_t frame_length(std::span<const std::uint8_t, 4> header);

// [tag unless `tag_read`] + frame, decoded. The caller bounds the time.
boost::asio::awaitable<AuthFrame> read_frame_tagged(qz_net::quic::RecvStream& recv, bool tag_read);
// Tag + frame of a record's compact JSON.
boost::asio::awaitable<void> write_frame_json(qz_net::quic::SendStream& send, std::string json);
// The frame alone (length + JSON), for a writer that sent the tag before: "managed
// authentication frame is too large" over 4096 bytes, and then nothing is written.
boost::asio::awaitable<void> write_frame_payload(qz_net::quic::SendStream& send, std::string json);
template <class T>
boost::asio::awaitable<void> write_frame(qz_net::quic::SendStream& send, const T& record) {
  std::string json;
  try {
    json = qz_base::json::encode(record);
  } catch (const qz_base::Error& e) {
    throw qz_base::Error("encode managed authentication frame", e);
  }
  co_await write_frame_json(send, std::move(json));
}

// 32 bytes of keying material under the Team exporter label: as 64 lower-case hex digits, or
// raw. "derive managed channel binding" when the export fails.
boost::asio::awaitable<std::string> channel_binding(const qz_net::quic::Connection& connection);
boost::asio::awaitable<std::array<std::uint8_t, 32>> service_channel_binding(const qz_net::quic::Connection& connection);

}  // namespace qz_stream::managed_session
