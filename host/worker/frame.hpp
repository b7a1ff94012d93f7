// The binary frames between the persistent host's broker and a desktop-session worker: worker
// commands (broker to worker) and worker events (worker to broker) on the control socket, media
// packets on the media socket. Every message is the version byte 0x0A, a kind byte and
// little-endian fields with no padding; on a socket each travels behind a u32 LE length.
//
// The format is strict: a message decodes completely and passes every check, or it is refused
// whole with the one error "invalid media IPC message" (IoError, kind InvalidData). The writers
// decode their own output before sending it, so nothing a reader would refuse reaches a socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "host/encode/stats.hpp"
#include "host/session/tool_records.hpp"

namespace qz_stream::windows_media_ipc {

inline constexpr std::uint8_t kVersion = 0x0A;
inline constexpr std::size_t kSmallLimit = 2048;
inline constexpr std::size_t kToolLimit = 262'194;
inline constexpr std::size_t kClipboardLimit = 1'048'586;
inline constexpr std::size_t kMaxClipboardText = 1'048'576;
inline constexpr std::size_t kMaxToolJson = 262'144;
inline constexpr std::size_t kMediaLimit = 8'388'672;
inline constexpr std::uint32_t kMaxPayload = 8'388'608;
inline constexpr std::uint32_t kMaxCursorRecord = 262'168;  // a 256x256 shape with its header

// "invalid media IPC message".
qz_base::IoError invalid();

// One participant of one capture group; all three words nonzero. A single-viewer capture names
// its only participant (1, 1, 1).
struct ParticipantKey {
  std::uint64_t machine_generation = 0;
  std::uint64_t group_generation = 0;
  std::uint64_t participant_generation = 0;

  bool valid() const { return machine_generation != 0 && group_generation != 0 && participant_generation != 0; }
  auto operator<=>(const ParticipantKey&) const = default;
};

// Three (width, height) pairs: source, output, encoded.
struct CaptureGeometry {
  std::uint32_t source_width = 0, source_height = 0;
  std::uint32_t output_width = 0, output_height = 0;
  std::uint32_t encoded_width = 0, encoded_height = 0;
  bool operator==(const CaptureGeometry&) const = default;
};

struct EncoderExclusion {
  std::uint8_t backend = 0;  // 1..=4; 4 carries no device
  std::uint64_t device_id = 0;
  std::uint32_t device_sub = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const EncoderExclusion&) const = default;
};

struct WorkerConfig {
  std::uint8_t codec = 0;   // 0 H.264, 1 HEVC (2 and 3 valid on the wire only)
  std::uint8_t chroma = 0;  // 0..=4 in the system's chroma order
  std::uint32_t viewport_width = 0, viewport_height = 0;
  std::uint16_t frame_rate = 0;
  std::uint32_t bitrate = 0;
  std::uint8_t encoder_preference = 0;  // 0 automatic, 1 NVENC, 4 software
  bool selection = false;
  std::array<std::optional<EncoderExclusion>, 3> exclusions;
  bool operator==(const WorkerConfig&) const = default;
};

struct NoPrincipal {
  bool operator==(const NoPrincipal&) const = default;
};
struct UserSidPrincipal {
  std::string sid;
  std::uint64_t session = 0;
  bool operator==(const UserSidPrincipal&) const = default;
};
struct NoDataPrincipal {
  bool operator==(const NoDataPrincipal&) const = default;
};
struct LinuxUserPrincipal {
  std::uint32_t uid = 0;
  std::uint64_t route = 0;
  bool operator==(const LinuxUserPrincipal&) const = default;
};
using Principal = std::variant<NoPrincipal, UserSidPrincipal, NoDataPrincipal, LinuxUserPrincipal>;

// One viewer input. Type 0 (secure attention) exists in memory only.
struct InputEvent {
  enum class Type : std::uint8_t { SecureAttention = 0, Key = 1, Pointer = 2, Button = 3, Wheel = 4 };
  Type type = Type::Pointer;
  std::uint16_t usage = 0;  // Key
  bool down = false;        // Key, Button
  std::int16_t x = 0, y = 0;  // Pointer
  std::uint8_t button = 0;    // Button
  std::int16_t delta = 0;     // Wheel

  static InputEvent key(std::uint16_t usage, bool down) { return {Type::Key, usage, down}; }
  static InputEvent pointer(std::int16_t x, std::int16_t y) { return {Type::Pointer, 0, false, x, y}; }
  static InputEvent button_event(std::uint8_t b, bool down) { return {Type::Button, 0, down, 0, 0, b}; }
  static InputEvent wheel(std::int16_t d) { return {Type::Wheel, 0, false, 0, 0, 0, d}; }
  bool operator==(const InputEvent&) const = default;
};

// begin and end on the boot clock, expiry in Unix milliseconds.
struct PermitWindowWire {
  std::uint64_t begin = 0, end = 0, expiry = 0;
  bool valid() const { return end > begin && end - begin <= 1500 && expiry != 0; }
  bool operator==(const PermitWindowWire&) const = default;
};

// ---- commands ----
struct Configure {
  std::uint64_t epoch = 0;
  WorkerConfig config;
  Principal principal;
  bool operator==(const Configure&) const = default;
};
struct Permit {
  std::uint64_t epoch = 0;
  PermitWindowWire window;
  bool control = false;
  bool operator==(const Permit&) const = default;
};
struct Input {
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  InputEvent event;
  bool operator==(const Input&) const = default;
};
struct Feedback {
  std::uint64_t epoch = 0;
  std::uint32_t bitrate = 0;
  std::uint8_t keyframe = 0;
  bool operator==(const Feedback&) const = default;
};
struct Stop {
  std::uint64_t epoch = 0;
  bool operator==(const Stop&) const = default;
};
struct WorkerNonce {
  std::uint64_t epoch = 0;
  std::string nonce;  // 32 lowercase hexadecimal digits
  bool operator==(const WorkerNonce&) const = default;
};
struct ConfigureGroup {
  std::uint64_t epoch = 0;
  std::uint64_t generation1 = 0, generation2 = 0;
  WorkerConfig config;
  Principal principal;
  bool operator==(const ConfigureGroup&) const = default;
};
struct ParticipantPermit {
  ParticipantKey key;
  std::uint64_t epoch = 0;
  std::uint64_t stream = 0;
  PermitWindowWire window;
  bool control = false;
  bool operator==(const ParticipantPermit&) const = default;
};
struct ParticipantInput {
  ParticipantKey key;
  std::uint64_t epoch = 0;
  std::uint64_t stream = 0;
  std::uint64_t sequence = 0;
  InputEvent event;
  bool operator==(const ParticipantInput&) const = default;
};
struct RevokeParticipant {
  ParticipantKey key;
  std::uint64_t epoch = 0;
  std::uint64_t stream = 0;  // 0 retires the participant
  bool operator==(const RevokeParticipant&) const = default;
};
struct RegisterParticipant {
  ParticipantKey key;
  std::uint64_t epoch = 0;
  std::uint8_t purpose = 0;  // 1..=3
  bool operator==(const RegisterParticipant&) const = default;
};
struct ToolRequest {
  std::uint64_t request_id = 0;
  ParticipantKey key;
  std::uint64_t epoch = 0;
  std::uint64_t deadline = 0;  // boot clock
  std::string json;
  bool operator==(const ToolRequest&) const = default;
};
struct ClipboardStart {
  std::uint64_t epoch = 0;
  bool operator==(const ClipboardStart&) const = default;
};
struct ClipboardSet {
  std::uint64_t epoch = 0;
  std::string text;
  bool operator==(const ClipboardSet&) const = default;
};
using WorkerCommand = std::variant<Configure, Permit, Input, Feedback, Stop, WorkerNonce, ConfigureGroup,
                                   ParticipantPermit, ParticipantInput, RevokeParticipant, RegisterParticipant,
                                   ToolRequest, ClipboardStart, ClipboardSet>;

// ---- events ----
struct Ready {
  std::uint64_t epoch = 0;
  std::uint32_t session = 0;
  std::uint64_t route = 0;
  std::uint8_t session_kind = 1;  // 1 user, 2 greeter
  CaptureGeometry geometry;
  std::uint8_t codec = 0, chroma = 0;
  bool operator==(const Ready&) const = default;
};
struct Stopped {
  std::uint64_t epoch = 0;
  std::uint8_t reason = 1;  // WorkerStopReason 1..=5
  bool operator==(const Stopped&) const = default;
};
struct DesktopReadiness {
  std::uint64_t epoch = 0;
  std::uint32_t session = 0;
  std::uint8_t session_kind = 1;
  bool operator==(const DesktopReadiness&) const = default;
};
struct RevokeReceipt {
  ParticipantKey key;
  std::uint64_t epoch = 0;
  std::uint64_t stream = 0;
  bool operator==(const RevokeReceipt&) const = default;
};
struct LocalStopParticipants {
  std::uint64_t epoch = 0;
  std::vector<ParticipantKey> keys;
  bool operator==(const LocalStopParticipants&) const = default;
};
struct LocalStop {
  std::uint64_t epoch = 0;
  bool operator==(const LocalStop&) const = default;
};
struct ToolReply {
  std::uint64_t request_id = 0;
  ParticipantKey key;
  std::uint64_t epoch = 0;
  std::string json;
  bool operator==(const ToolReply&) const = default;
};
struct ClipboardChanged {
  std::uint64_t epoch = 0;
  std::string text;
  bool operator==(const ClipboardChanged&) const = default;
};
using EncodeStats = qz_stream::linux_encode_stats::Sample;
using WorkerEvent = std::variant<Ready, Stopped, DesktopReadiness, RevokeReceipt, LocalStopParticipants, LocalStop,
                                 ToolReply, ClipboardChanged, EncodeStats>;

// ---- media ----
struct VideoFrame {
  std::uint64_t epoch = 0;
  std::uint64_t frame_id = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const VideoFrame&) const = default;
};
struct CursorPacket {
  std::uint64_t epoch = 0;
  std::vector<std::uint8_t> record;  // a cursor record of the cursor stream
  bool operator==(const CursorPacket&) const = default;
};
struct ConfiguredKeyframe {
  std::uint64_t epoch = 0;
  std::uint64_t frame_id = 0;
  CaptureGeometry geometry;
  std::vector<std::uint8_t> payload;
  bool operator==(const ConfiguredKeyframe&) const = default;
};
using MediaPacket = std::variant<VideoFrame, CursorPacket, ConfiguredKeyframe>;

// Field checks.
bool valid_geometry(const CaptureGeometry& g);
bool valid_config(const WorkerConfig& c);
bool valid_user_sid(std::string_view sid);
bool valid_worker_nonce(std::string_view nonce);
bool valid_local_stop_keys(std::span<const ParticipantKey> keys);
bool valid_viewport_envelope(std::uint32_t width, std::uint32_t height);
bool valid_cursor(std::span<const std::uint8_t> record);
bool valid_input(const InputEvent& e);
std::optional<std::uint8_t> parse_stop_reason(std::uint8_t value);

std::vector<std::uint8_t> encode_worker_command(const WorkerCommand& command);
WorkerCommand decode_worker_command(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode_worker_event(const WorkerEvent& event);
WorkerEvent decode_worker_event(std::span<const std::uint8_t> message);
// The length prefix and the message.
std::vector<std::uint8_t> encode_worker_event_frame(const WorkerEvent& event);
std::vector<std::uint8_t> encode_worker_command_frame(const WorkerCommand& command);
std::vector<std::uint8_t> encode_media(const MediaPacket& packet);
MediaPacket decode_media(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> encode_media_frame(const MediaPacket& packet);

// The limit of a command (large kind 24) or event (large kind 8) whose first two bytes these are.
std::size_t record_limit(std::uint8_t large_kind, std::uint8_t version, std::uint8_t kind);

// Stream functions on a socket descriptor (see fdio.hpp for waiting and errors). An oversized
// frame is refused from its first two bytes; its body is never read nor allocated.
std::vector<std::uint8_t> read_worker_record(int fd, std::uint8_t large_kind);
WorkerCommand read_worker_command(int fd);
WorkerEvent read_worker_event(int fd);
MediaPacket read_media_packet(int fd);
void write_worker_command(int fd, const WorkerCommand& command,
                          std::optional<qz_base::Instant> deadline = std::nullopt);
void write_media_packet(int fd, const MediaPacket& packet, std::optional<qz_base::Instant> deadline = std::nullopt);

}  // namespace qz_stream::windows_media_ipc
