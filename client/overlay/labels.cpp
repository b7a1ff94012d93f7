#include "client/overlay/labels.hpp"

#include <fmt/format.h>

namespace qz_client::client_overlay {

std::string display_label(std::uint32_t index, std::uint8_t count,
                          std::span<const std::array<std::uint16_t, 4>> entries) {
  if (index == 0 && count >= 2) return "전체 (모든 디스플레이)";
  if (index < entries.size() && entries[index][2] != 0 && entries[index][3] != 0) {
    return fmt::format("{}x{}", entries[index][2], entries[index][3]);
  }
  return fmt::format("디스플레이 {}", std::uint64_t{index} + 1);
}

}  // namespace qz_client::client_overlay

namespace qz_client::viewer_connection_info {

std::string ConnectionInfo::text() const {
  static constexpr const char* kStates[] = {"연결 실패", "다시 연결 중", "화면 대기 중", "연결됨"};
  const char* state_text = state < 4 ? kStates[state] : kStates[0];
  std::string screen = "화면 정보 대기 중";
  if (display) {
    const auto [current, count] = *display;
    if (count >= 2 && current == 0) {
      screen = "모든 화면";
    } else {
      screen = fmt::format("디스플레이 {} / {}", count == 1 ? 1 : current, count);
    }
  }
  const std::string size = picture_size ? fmt::format("{} × {}", picture_size->first, picture_size->second) : "대기 중";
  std::string sound;
  if (const auto* failed = std::get_if<AudioFailed>(&audio)) {
    sound = fmt::format("출력 실패: {}. 출력 장치를 확인한 뒤 다시 연결하세요.", failed->reason);
  } else if (std::holds_alternative<AudioConfirmed>(audio)) {
    sound = "출력 콜백 확인됨 (청취 여부 미확인)";
  } else {
    sound = "사용 불가 / 출력 콜백 대기 중";
  }
  return fmt::format("대상: {}\n상태: {}\n원격 화면: {} ({})\n입력: {}\n클립보드: {}\n원격 오디오: {}", target, state_text,
                     screen, size, input_enabled ? "사용" : "사용 안 함", clipboard_connected ? "연결됨" : "사용 불가",
                     sound);
}

}  // namespace qz_client::viewer_connection_info
