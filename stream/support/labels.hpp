// Every fixed text of the support protocol in one place. Host, viewer, launcher and the support
// broker must use exactly these bytes; their lengths are part of the protocol, so each is
// checked where it is defined.
#pragma once

#include <string_view>

namespace qz_stream::support_auth::labels {

// HKDF salt of every key derived from a password proof's session key.
inline constexpr std::string_view kKeySchedule = "quenzel support v1";
// HKDF info of the key that seals connection descriptors.
inline constexpr std::string_view kDescriptorSealing = "descriptor";
// HKDF info of the key that seals the viewer's routing payload.
inline constexpr std::string_view kPayloadSealing = "viewer payload";
// HKDF info of the MAC key of the viewer's admission proof.
inline constexpr std::string_view kViewerProof = "viewer admission";
// HKDF info of the MAC key of the host's admission reply.
inline constexpr std::string_view kHostReply = "host admission";
// TLS exporter label of the QUIC connection binding.
inline constexpr std::string_view kExporter = "EXPORTER-quenzel-support-v1";
// First bytes of every admission transcript (a zero byte follows them there).
inline constexpr std::string_view kTranscript = "quenzel support admission v1";
// First line of every signed request to the support broker.
inline constexpr std::string_view kBrokerSignature = "quenzel-broker-sig";
// First line of the installation's proof in an organisation authorisation.
inline constexpr std::string_view kOrganizationProof = "quenzel-organization-v1";
// Head of the signed text of an attended window's broker requests.
inline constexpr std::string_view kAttendedBroker = "quenzel-attended-broker-v1";
// The datagram a host sends to open its NAT towards a viewer.
inline constexpr std::string_view kPunch = "quenzel-support-punch-v1";
// The text the launcher looks for in a program file before it starts it in support mode.
inline constexpr std::string_view kLauncherMarker = "quenzel-support-child-protocol-marker-v1-00000";

static_assert(kKeySchedule.size() == 18);
static_assert(kDescriptorSealing.size() == 10);
static_assert(kPayloadSealing.size() == 14);
static_assert(kViewerProof.size() == 16);
static_assert(kHostReply.size() == 14);
static_assert(kExporter.size() == 27);
static_assert(kTranscript.size() == 28);
static_assert(kBrokerSignature.size() == 18);
static_assert(kOrganizationProof.size() == 23);
static_assert(kAttendedBroker.size() == 26);
static_assert(kPunch.size() == 24);
static_assert(kLauncherMarker.size() == 46);

}  // namespace qz_stream::support_auth::labels
