// What a viewer connection or a capture group asks of a capture (HostCommand) and what the
// capture reports back (SessionEvent). Both are plain in-process values moved through bounded
// queues between tasks; they have no wire form.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "host/worker/frame.hpp"

namespace qz_stream::windows_media_ipc {

// The viewer's session id and the 32-byte channel binding of its connection.
struct ControllerBinding {
  std::string session_id;
  std::array<std::uint8_t, 32> channel_binding{};
  bool operator==(const ControllerBinding&) const = default;
};

// A capture's configuration as a viewer or a group asked for it.
struct CaptureProfile {
  WorkerConfig config;
  ControllerBinding controller;
  bool operator==(const CaptureProfile&) const = default;
};

using GenerationPair = std::pair<std::uint64_t, std::uint64_t>;  // machine, group

namespace host_command {
struct Start { CaptureProfile profile; };
struct EnableInput { std::uint64_t epoch = 0; };
struct Input { std::uint64_t epoch = 0, sequence = 0; InputEvent event; };
struct Feedback { std::uint64_t epoch = 0; std::uint32_t target_bitrate = 0; bool keyframe_request = false; };
struct Stop {};
struct SecureAttention { std::uint64_t epoch = 0; };
struct JoinAttendedParticipant {};
struct JoinParticipant { ParticipantKey key; std::string session_id; std::array<std::uint8_t, 32> binding{}; };
struct LeaveParticipant { ParticipantKey key; };
struct EnableParticipantInput { ParticipantKey key; std::uint64_t epoch = 0, sequence = 0; };
struct ParticipantInput { ParticipantKey key; std::uint64_t epoch = 0, stream = 0, sequence = 0; InputEvent event; };
struct ParticipantSecureAttention { ParticipantKey key; std::uint64_t epoch = 0; };
struct ParticipantFeedback {
  ParticipantKey key;
  std::uint64_t epoch = 0;
  std::uint32_t target_bitrate = 0;
  bool keyframe_request = false;
};
struct StartGroup { GenerationPair generations; CaptureProfile profile; };
struct StopGroup { GenerationPair generations; };
struct VirtualEnableInput { std::uint64_t epoch = 0, floor_sequence = 0; };
struct VirtualFrameOffered { std::uint64_t epoch = 0, sequence = 0, anchor = 0; };
}  // namespace host_command

using HostCommand =
    std::variant<host_command::Start, host_command::EnableInput, host_command::Input, host_command::Feedback,
                 host_command::Stop, host_command::SecureAttention, host_command::JoinAttendedParticipant,
                 host_command::JoinParticipant, host_command::LeaveParticipant, host_command::EnableParticipantInput,
                 host_command::ParticipantInput, host_command::ParticipantSecureAttention,
                 host_command::ParticipantFeedback, host_command::StartGroup, host_command::StopGroup,
                 host_command::VirtualEnableInput, host_command::VirtualFrameOffered>;

// The kind name queue diagnostics use for a command ("input", "stop_group", ...).
std::string_view kind_name(const HostCommand& command);

namespace session_event {
struct Notice { std::uint64_t epoch = 0; };
struct Epoch { std::uint64_t epoch = 0; };
struct Ready { std::uint8_t codec = 0, chroma = 0; std::uint64_t epoch = 0; CaptureGeometry geometry; };
struct EpochEnded { std::uint64_t epoch = 0; };
struct Failed {};
struct Stopped {};
struct ParticipantJoined { ParticipantKey key; };
struct ParticipantLeft { ParticipantKey key; };
struct ParticipantFailed { ParticipantKey key; };
struct GroupStopped { GenerationPair generations; };
}  // namespace session_event

// Tags 0 to 3 are what a group broadcasts to its live participants; 6 to 9 travel only from the
// broker's group task to the group actor.
using SessionEvent =
    std::variant<session_event::Notice, session_event::Epoch, session_event::Ready, session_event::EpochEnded,
                 session_event::Failed, session_event::Stopped, session_event::ParticipantJoined,
                 session_event::ParticipantLeft, session_event::ParticipantFailed, session_event::GroupStopped>;

// One media packet shared by every queue it travels through: a group hands each participant a
// pointer, never a copy of the frame.
using SharedMedia = std::shared_ptr<const MediaPacket>;

// Queue capacities.
inline constexpr std::size_t kNativeCommandQueue = 64, kVirtualCommandQueue = 32;
inline constexpr std::size_t kGroupEventQueue = 64, kParticipantEventQueue = 16;

}  // namespace qz_stream::windows_media_ipc
