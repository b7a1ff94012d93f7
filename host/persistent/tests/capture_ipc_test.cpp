#include "host/persistent/capture_ipc.hpp"

#include <gtest/gtest.h>

namespace {

namespace wm = qz_stream::windows_media_ipc;
namespace hc = wm::host_command;

// Queue diagnostics name a command by its kind; each name must follow its own variant, not its
// position in a list that might drift from the variant's order.
TEST(HostCommand, KindNamesFollowTheVariant) {
  struct Case {
    wm::HostCommand command;
    std::string_view kind;
  } cases[] = {
      {hc::Start{}, "start"},
      {hc::EnableInput{}, "enable_input"},
      {hc::Input{}, "input"},
      {hc::Feedback{}, "feedback"},
      {hc::Stop{}, "stop"},
      {hc::SecureAttention{}, "secure_attention"},
      {hc::JoinAttendedParticipant{}, "join_attended_participant"},
      {hc::JoinParticipant{}, "join_participant"},
      {hc::LeaveParticipant{}, "leave_participant"},
      {hc::EnableParticipantInput{}, "enable_participant_input"},
      {hc::ParticipantInput{}, "participant_input"},
      {hc::ParticipantSecureAttention{}, "participant_secure_attention"},
      {hc::ParticipantFeedback{}, "participant_feedback"},
      {hc::StartGroup{}, "start_group"},
      {hc::StopGroup{}, "stop_group"},
      {hc::VirtualEnableInput{}, "virtual_enable_input"},
      {hc::VirtualFrameOffered{}, "virtual_frame_offered"},
  };
  static_assert(std::variant_size_v<wm::HostCommand> == 17);
  for (const auto& c : cases) EXPECT_EQ(wm::kind_name(c.command), c.kind);
}

}  // namespace
