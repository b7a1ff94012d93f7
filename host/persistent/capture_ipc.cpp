#include "host/persistent/capture_ipc.hpp"

#include <array>

namespace qz_stream::windows_media_ipc {

std::string_view kind_name(const HostCommand& command) {
  static constexpr std::array<std::string_view, std::variant_size_v<HostCommand>> names{
      "start",
      "enable_input",
      "input",
      "feedback",
      "stop",
      "secure_attention",
      "join_attended_participant",
      "join_participant",
      "leave_participant",
      "enable_participant_input",
      "participant_input",
      "participant_secure_attention",
      "participant_feedback",
      "start_group",
      "stop_group",
      "virtual_enable_input",
      "virtual_frame_offered",
  };
  return names[command.index()];
}

}  // namespace qz_stream::windows_media_ipc
