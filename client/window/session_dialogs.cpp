// The session dialogs on screen: the notice toast, then at most one window (a critical failure,
// else the connection information, else the dialog of the open session action). Every text goes
// through the overlay's font set first, so its glyphs are in the atlas by the next frame.
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "client/window/bar.hpp"

namespace qz_client::linux {

namespace {

namespace sd = session_dialogs;
namespace st = qz_stream::session_tools;
using A = sd::SessionAction;
using Fonts = client_overlay::OverlayFonts;

constexpr ImGuiWindowFlags kToast = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                    ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                    ImGuiWindowFlags_NoSavedSettings;
constexpr ImGuiWindowFlags kWindow = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;

const char* dialog_title(A action) {
  switch (action) {
    case A::Note: return "메모 남기기";
    case A::GetClipboard: return "원격 클립보드";
    case A::PasteText: return "클립보드를 원격 키 입력으로 붙여넣기";
    case A::DisplayModes: return "원격 화면 해상도";
    case A::SelectWindow: return "화면 내용 선택";
    case A::Dashboard: return "대시보드";
    case A::Participants: return "참가자 표시";
    case A::CheckUpdate: return "원격 업데이트 확인";
    case A::EditCustomQuality: return "사용자 지정 전송 화질";
    case A::LogOut: return "원격 컴퓨터에서 로그아웃";
    case A::Restart: return "원격 컴퓨터 재부팅";
    case A::LockAndEnd: return "세션 종료 및 원격 컴퓨터 잠금";
    default: return "원격 작업 확인";
  }
}

// A button that does nothing while `enabled` is false.
bool enabled_button(const char* label, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::Button(label);
  ImGui::EndDisabled();
  return pressed && enabled;
}

std::optional<sd::DialogCommand> validated(A action, st::Request request) {
  try {
    request.validate();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return sd::DialogCommand{action, std::move(request)};
}

// The current toolkit window's rectangle.
viewer_menu_ui::Rect current_window() {
  const ImVec2 p = ImGui::GetWindowPos(), z = ImGui::GetWindowSize();
  return {p.x, p.y, z.x, z.y};
}

}  // namespace

void OverlayPass::edit_field(sd::State& s) {
  // The field edits a copy bounded by the largest text a request may carry (and one more byte,
  // so an over-long paste is visible and refused by the request's validation, not cut silently).
  constexpr std::size_t kCap = 16384 + 2;
  if (edit_buffer_.size() != kCap) edit_buffer_.assign(kCap, '\0');
  const std::size_t n = std::min(s.text.size(), kCap - 1);
  if (std::strncmp(edit_buffer_.data(), s.text.data(), n) != 0 || edit_buffer_[n] != '\0') {
    std::memcpy(edit_buffer_.data(), s.text.data(), n);
    edit_buffer_[n] = '\0';
  }
  const float rows = ImGui::GetTextLineHeight() * 6 + ImGui::GetStyle().FramePadding.y * 2;
  if (ImGui::InputTextMultiline("##shared-session-text", edit_buffer_.data(), kCap, {-FLT_MIN, rows})) {
    s.edit_text(std::string(edit_buffer_.data()));
    fonts_.want(s.text);
  }
}

std::optional<sd::DialogCommand> OverlayPass::dialogs(sd::State& s, const std::optional<st::Snapshot>& host,
                                                      bool busy) {
  const auto t = [this](std::string_view text) {
    fonts_.want(text);
    return text;
  };
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  ImFont* font = fonts_.font(Fonts::k13);
  if (font) ImGui::PushFont(font);
  std::optional<sd::DialogCommand> out;
  notice_rect_ = {};
  session_rect_ = {};
  session_window_ = s.critical_failure || s.connection_info || s.open_dialog;

  if (s.notice.text) {
    const std::uint64_t drawn = s.notice.revision;
    const float width = std::max(1.0f, std::min(680.0f, screen.x - 32));
    ImGui::SetNextWindowPos({screen.x / 2, screen.y - 16}, ImGuiCond_Always, {0.5f, 1.0f});
    ImGui::SetNextWindowSizeConstraints({1, 0}, {width, std::max(1.0f, screen.y / 3)});
    ImGui::PushStyleColor(ImGuiCol_WindowBg, s.notice.kind == 1 ? IM_COL32(255, 235, 232, 255) : IM_COL32(240, 245, 252, 255));
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(51, 56, 66, 255));
    ImGui::Begin("##shared-session-notice", nullptr, kToast);
    const bool dismissed = ImGui::Button(t("닫기").data());
    ImGui::SameLine();
    ImGui::PushTextWrapPos(width - 16);
    ImGui::TextUnformatted(t(*s.notice.text).data());
    ImGui::PopTextWrapPos();
    notice_rect_ = current_window();
    ImGui::End();
    ImGui::PopStyleColor(2);
    // A notice published while this one was on screen stays.
    if (dismissed && s.notice.revision == drawn) s.notice.text.reset();
  }

  const ImVec2 centre{screen.x / 2, screen.y / 2};
  if (s.critical_failure) {
    bool open = true;
    ImGui::SetNextWindowPos(centre, ImGuiCond_Appearing, {0.5f, 0.5f});
    ImGui::SetNextWindowSizeConstraints({380, 0}, {FLT_MAX, FLT_MAX});
    const std::string title = std::string(t("원격 작업 실패")) + "##shared-session-critical-failure";
    if (ImGui::Begin(title.c_str(), &open, kWindow)) ImGui::TextWrapped("%s", t(*s.critical_failure).data());
    session_rect_ = current_window();
    ImGui::End();
    if (!open) s.critical_failure.reset();
  } else if (s.connection_info) {
    bool open = true;
    ImGui::SetNextWindowPos(centre, ImGuiCond_Appearing, {0.5f, 0.5f});
    const std::string title = std::string(t("연결 정보")) + "##shared-connection-info";
    if (ImGui::Begin(title.c_str(), &open, kWindow)) {
      ImGui::TextUnformatted(t(*s.connection_info).data());
      if (ImGui::Button(t("확인").data())) open = false;
    }
    session_rect_ = current_window();
    ImGui::End();
    if (!open) s.connection_info.reset();
  } else if (s.open_dialog) {
    out = dialog_window(s, host, busy);
  }

  // A text the user asked to copy goes to this computer's clipboard once.
  if (s.local_clipboard) {
    ImGui::SetClipboardText(s.local_clipboard->c_str());
    s.local_clipboard.reset();
  }
  if (font) ImGui::PopFont();
  return out;
}

std::optional<sd::DialogCommand> OverlayPass::quality_editor(sd::State& s, const std::optional<st::Snapshot>& host,
                                                             bool busy) {
  const auto t = [this](std::string_view text) {
    fonts_.want(text);
    return text;
  };
  if (!s.quality_editor) s.quality_editor = s.quality.draft(host);
  auto& editor = *s.quality_editor;
  ImGui::TextWrapped("%s", t("현재 연결의 전송 화질을 변경합니다. 색상 품질은 팔레트 감소량입니다. True Color가 "
                             "무손실·4:4:4·HDR을 의미하지는 않습니다.")
                               .data());
  // Drop-downs of fixed choices, in the records' own order.
  auto choice = [&](const char* id, const char* label, std::uint8_t& value, std::initializer_list<const char*> names) {
    const char* const* list = names.begin();
    const std::uint8_t count = static_cast<std::uint8_t>(names.size());
    if (value >= count) value = 0;
    ImGui::TextUnformatted(t(label).data());
    ImGui::SameLine();
    if (ImGui::BeginCombo(id, t(list[value]).data())) {
      for (std::uint8_t i = 0; i < count; ++i) {
        if (ImGui::Selectable(t(list[i]).data(), i == value)) value = i;
      }
      ImGui::EndCombo();
    }
  };
  auto color = static_cast<std::uint8_t>(editor.settings.color);
  choice("##shared-quality-color", "색상 품질", color, {"낮음", "높음", "True Color"});
  editor.settings.color = static_cast<st::ColorQuality>(color);
  int quality = std::min<int>(editor.settings.quality, 100);
  if (ImGui::SliderInt(t("화질").data(), &quality, 0, 100)) editor.settings.quality = static_cast<std::uint8_t>(quality);
  auto streaming = static_cast<std::uint8_t>(editor.settings.streaming);
  choice("##shared-quality-streaming", "스트리밍", streaming, {"비활성", "적응형", "활성"});
  editor.settings.streaming = static_cast<st::VideoStreaming>(streaming);

  const bool identity = s.quality_identity.has_value();
  if (!identity) editor.remember = false;
  ImGui::BeginDisabled(!identity);
  ImGui::Checkbox(t("이 컴퓨터의 기본값으로 기억").data(), &editor.remember);
  ImGui::EndDisabled();
  if (!identity) ImGui::TextWrapped("%s", t("인증된 컴퓨터 식별 정보가 없어 현재 세션에만 적용됩니다.").data());
  // Saved preferences need the host's authenticated identity: without it nothing is saved to
  // reset. A reset that cannot be written keeps the saved default and says why in the notice.
  if (enabled_button(t("저장된 기본값 초기화").data(), !busy && identity && s.quality.saved.has_value()) &&
      s.save_quality(*s.quality_identity, std::nullopt)) {
    editor.remember = false;
    s.notice.publish_text(sd::kQualityResetDone, 0);
  }
  if (!s.quality.message.empty()) ImGui::TextWrapped("%s", t(s.quality.message).data());
  const auto& caps = host ? host->capabilities : std::vector<std::string>{};
  const bool v2 = std::find(caps.begin(), caps.end(), "set_quality_v2") != caps.end();
  if (enabled_button(t("적용").data(), !busy && v2)) return s.custom_quality_command(host);
  return std::nullopt;
}

std::optional<sd::DialogCommand> OverlayPass::dialog_window(sd::State& s, const std::optional<st::Snapshot>& host,
                                                            bool busy) {
  const auto t = [this](std::string_view text) {
    fonts_.want(text);
    return text;
  };
  const A action = *s.open_dialog;
  const bool available = !busy && sd::offered(host, action);
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos({screen.x / 2, screen.y / 2}, ImGuiCond_Always, {0.5f, 0.5f});
  ImGui::SetNextWindowSize({460, 0}, ImGuiCond_Always);
  const std::string title = std::string(t(dialog_title(action))) + "##shared-session-dialog";
  bool open = true;
  std::optional<sd::DialogCommand> out;
  if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse)) {
    switch (action) {
      case A::Note:
      case A::PasteText: {
        const bool paste = action == A::PasteText;
        ImGui::TextWrapped("%s", t(paste ? "전송할 텍스트를 붙여넣거나 입력하세요. 원격 컴퓨터에서 키 입력으로 처리됩니다."
                                         : "원격 컴퓨터에 표시할 메모를 입력하세요.")
                                     .data());
        edit_field(s);
        if (paste) {
          const auto confirmation = sd::action_confirmation(A::PasteText, sd::character_count(s.text));
          ImGui::TextWrapped("%s", t(confirmation->message).data());
          ImGui::Checkbox(t("입력 위치와 전송할 텍스트를 확인했습니다").data(), &s.paste_confirmed);
        }
        auto command = s.dialog_command(host, busy);
        if (enabled_button(t("전송").data(), command.has_value())) out = std::move(command);
        break;
      }
      case A::LogOut:
      case A::Restart:
      case A::LockAndEnd: {
        const auto confirmation = sd::action_confirmation(action, 0);
        ImGui::TextWrapped("%s", t(confirmation->message).data());
        auto command = s.dialog_command(host, busy);
        if (enabled_button(t(confirmation->confirm).data(), command.has_value())) out = std::move(command);
        break;
      }
      case A::GetClipboard:
      case A::CheckUpdate: {
        const float rows = ImGui::GetTextLineHeight() * 6 + ImGui::GetStyle().FramePadding.y * 2;
        ImGui::BeginChild("##shared-session-received", {0, rows}, true);
        ImGui::TextUnformatted(t(s.text).data());
        ImGui::EndChild();
        if (action == A::GetClipboard && ImGui::Button(t("로컬 클립보드에 복사").data())) s.local_clipboard = s.text;
        break;
      }
      case A::DisplayModes: {
        ImGui::TextWrapped("%s",
                           t("원격 디스플레이의 해상도를 변경하므로 원격 사용자와 연결된 다른 사용자에게도 영향을 줍니다.").data());
        if (s.mode_list.empty()) {
          ImGui::TextUnformatted(t(busy ? "지원 해상도 확인 중…" : "호스트가 지원 해상도를 반환하지 않았습니다.").data());
        }
        ImGui::BeginChild("##shared-session-modes", {0, std::min(340.0f, 28.0f * static_cast<float>(s.mode_list.size()) + 8)});
        for (std::size_t i = 0; i < s.mode_list.size(); ++i) {
          const auto& m = s.mode_list[i];
          const std::string label = fmt::format("{}##mode{}", sd::display_mode_label(m), i);
          fonts_.want(label);
          auto command = validated(A::DisplayModes, st::Request(st::action::SetDisplayMode{m.display, m.id, m.pixel_w, m.pixel_h}));
          if (enabled_button(label.c_str(), available && command.has_value())) out = std::move(command);
        }
        ImGui::EndChild();
        break;
      }
      case A::SelectWindow: {
        if (s.window_list.empty()) ImGui::TextUnformatted(t(busy ? "창 목록 확인 중…" : "선택할 창이 없습니다.").data());
        ImGui::BeginChild("##shared-session-windows",
                          {0, std::min(340.0f, 28.0f * static_cast<float>(s.window_list.size()) + 8)});
        for (std::size_t i = 0; i < s.window_list.size(); ++i) {
          const auto& w = s.window_list[i];
          const std::string label = fmt::format("{} · {}##window{}", w.title, w.app, i);
          fonts_.want(label);
          if (enabled_button(label.c_str(), available && w.id != 0)) {
            out = validated(A::SelectWindow, st::Request(st::action::SelectWindow{w.id}));
          }
        }
        ImGui::EndChild();
        break;
      }
      case A::Dashboard:
        if (host) {
          ImGui::TextUnformatted(t(fmt::format("{} · {} · {}", host->hostname, host->platform, host->version)).data());
          ImGui::BeginChild("##shared-session-facts", {0, std::min(340.0f, 22.0f * static_cast<float>(host->facts.size()) + 8)});
          for (const auto& [name, value] : host->facts) {
            ImGui::TextWrapped("%s  %s", t(name).data(), t(value).data());
          }
          ImGui::EndChild();
        } else {
          ImGui::TextWrapped("%s", t("연결 정보를 확인하지 못했습니다. 연결을 확인한 후 새로 고침하세요.").data());
        }
        break;
      case A::EditCustomQuality: out = quality_editor(s, host, busy); break;
      case A::Participants:
        for (const auto& p : s.participant_list) ImGui::TextUnformatted(t(fmt::format("{} · {}", p.name, p.role)).data());
        break;
      default: break;
    }
    if (s.notice.text) ImGui::TextWrapped("%s", s.notice.text->c_str());
    if (busy) {
      // A spinner: an arc turning with the frame clock.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const float r = 7, a = static_cast<float>(ImGui::GetTime() * 6.0);
      ImGui::GetWindowDrawList()->PathArcTo({at.x + r + 1, at.y + r + 1}, r, a, a + 4.2f, 16);
      ImGui::GetWindowDrawList()->PathStroke(IM_COL32(46, 112, 224, 255), 0, 2);
      ImGui::Dummy({2 * r + 2, 2 * r + 2});
    }
    if (action == A::DisplayModes || action == A::SelectWindow || action == A::Dashboard || action == A::Participants) {
      const bool may = !busy && (action == A::Dashboard || sd::offered(host, action));
      if (enabled_button(t("새로 고침").data(), may)) {
        switch (action) {
          case A::DisplayModes: out = validated(action, st::Request(st::action::DisplayModes{})); break;
          case A::SelectWindow: out = validated(action, st::Request(st::action::Windows{})); break;
          case A::Dashboard: out = validated(action, st::Request(st::action::Inspect{})); break;
          default: out = validated(action, st::Request(st::action::Participants{})); break;
        }
      }
      ImGui::SameLine();
    }
    if (ImGui::Button(t(out ? "닫기" : "취소 / 닫기").data())) open = false;
  }
  session_rect_ = current_window();
  ImGui::End();
  // A sent text, confirmation or choice closes the dialog; the lists stay open for their replies.
  const bool sent = out && (action == A::Note || action == A::PasteText || action == A::LogOut ||
                            action == A::Restart || action == A::LockAndEnd || action == A::EditCustomQuality);
  if (!open || sent) s.close_dialog();
  return out;
}

}  // namespace qz_client::linux
