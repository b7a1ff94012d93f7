#include "client/overlay/session_menu.hpp"

#include <algorithm>
#include <array>

namespace qz_client::session_menu {

namespace {

struct ActionRow {
  const char* label;
  const char* needs;  // the one capability the action needs; null: no single name
};

// Indexed by code - 500.
constexpr std::array<ActionRow, 24> kActions{{
    {"메모 남기기", "note"},
    {"지금 잠금", "lock"},
    {"원격 컴퓨터에서 로그아웃", "log_out"},
    {"재부팅", "restart"},
    {"안전 모드로 재부팅", nullptr},
    {"강제 종료 창 열기", "force_quit_dialog"},
    {"원격으로부터 한 번 수신", "get_clipboard"},
    {"클립보드를 키 입력으로 붙여넣기", "paste_text"},
    {"배경화면 숨기기", "set_wallpaper"},
    {"세션 종료 시 잠금", "set_lock_on_disconnect"},
    {"세션 종료 및 원격 컴퓨터 잠금", "lock"},
    {"원격 화면 해상도", "display_modes"},
    {"단일 창 선택...", "windows"},
    {"전체 데스크톱 보기", "show_desktop"},
    {"자동 선택", "set_quality"},
    {"속도 최적화", "set_quality"},
    {"품질 최적화", "set_quality"},
    {"사용자 지정 설정", "set_quality_v2"},
    {"대시보드", nullptr},
    {"참가자 표시", "participants"},
    {"원격 업데이트 확인", "check_update"},
    {"파일 공유", "file_box"},
    {"화이트보드 열기", "whiteboard"},
    {"사용자 지정 설정 편집…", nullptr},
}};

bool offers(std::span<const std::string> capabilities, std::string_view name) {
  return std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end();
}

}  // namespace

std::optional<SessionAction> action_from_code(std::uint16_t code) {
  if (code < 500 || code > 523) return std::nullopt;
  return static_cast<SessionAction>(code);
}

const char* action_label(SessionAction action) { return kActions[static_cast<std::uint16_t>(action) - 500].label; }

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
