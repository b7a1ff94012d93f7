#include "client/overlay/session_menu.hpp"

#include <algorithm>
#include <array>

namespace qz_client::session_menu {

namespace {

struct ActionRow {
  const char* needs;  // the one capability the action needs; null: no single name
};

// Indexed by code - 500.
constexpr std::array<ActionRow, 24> kActions{{
    {"note"},  // 메모 남기기
    {"lock"},  // 지금 잠금
    {"log_out"},  // 원격 컴퓨터에서 로그아웃
    {"restart"},  // 재부팅
    {nullptr},  // 안전 모드로 재부팅
    {"force_quit_dialog"},  // 강제 종료 창 열기
    {"get_clipboard"},  // 원격으로부터 한 번 수신
    {"paste_text"},  // 클립보드를 키 입력으로 붙여넣기
    {"set_wallpaper"},  // 배경화면 숨기기
    {"set_lock_on_disconnect"},  // 세션 종료 시 잠금
    {"lock"},  // 세션 종료 및 원격 컴퓨터 잠금
    {"display_modes"},  // 원격 화면 해상도
    {"windows"},  // 단일 창 선택...
    {"show_desktop"},  // 전체 데스크톱 보기
    {"set_quality"},  // 자동 선택
    {"set_quality"},  // 속도 최적화
    {"set_quality"},  // 품질 최적화
    {"set_quality_v2"},  // 사용자 지정 설정
    {nullptr},  // 대시보드
    {"participants"},  // 참가자 표시
    {"check_update"},  // 원격 업데이트 확인
    {"file_box"},  // 파일 공유
    {"whiteboard"},  // 화이트보드 열기
    {nullptr},  // 사용자 지정 설정 편집…
}};

bool offers(std::span<const std::string> capabilities, std::string_view name) {
  return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

}  // namespace

std::optional<SessionAction> action_from_code(std::uint16_t code) {
  if (code < 500 || code > 523) return std::nullopt;
  return static_cast<SessionAction>(code);
}

bool action_enabled(const HostOffer& host, SessionAction action) {
  using A = SessionAction;
  switch (action) {
    case A::Dashboard:
    case A::EditCustomQuality:
      return true;
    case A::SafeRestart:
      return false;
    case A::QualityAuto:
    case A::QualitySpeed:
    case A::QualityBest:
      if (offers(host.capabilities, "set_quality_v2")) return true;
      break;
    default:
      break;
  }
  if (!offers(host.capabilities, kActions[static_cast<std::uint16_t>(action) - 500].needs)) return false;
  if (action == A::DisplayModes) return offers(host.capabilities, "set_display_mode");
  if (action == A::SelectWindow) return offers(host.capabilities, "select_window");
  return true;
}

bool video_format_enabled(const std::optional<HostOffer>& host, std::uint8_t code) {
  if (!host || !offers(host->capabilities, "set_video_format_v1") || !host->video_formats) return false;
  return std::find(host->video_formats->begin(), host->video_formats->end(), code) != host->video_formats->end();
}

}  // namespace qz_client::session_menu
