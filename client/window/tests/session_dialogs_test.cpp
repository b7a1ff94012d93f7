// The session dialogs drawn headless (the toolkit's frames without a GPU): what they show asks
// the overlay's font set for its characters, so the next atlas has every glyph, and an open
// dialog keeps the keyboard for the overlay.
#include <imgui.h>

#include <gtest/gtest.h>

#include "client/window/bar.hpp"
#include "client/window/tests/headless_gui.hpp"

namespace {

namespace sd = qz_client::session_dialogs;
namespace st = qz_stream::session_tools;
using qz_client::client_overlay::OverlayFonts;

using Gui = qz_client::linux::testing::HeadlessGui;

TEST(SessionDialogWindows, TheirTextsJoinTheAtlasAndTheyKeepTheKeyboard) {
  Gui gui;
  if (!gui.build()) GTEST_SKIP() << "no Korean-capable system font (fonts-noto-cjk)";
  st::Snapshot snapshot;
  snapshot.capabilities = {"note", "restart"};
  const std::optional<st::Snapshot> host = snapshot;
  qz_client::linux::OverlayPass pass(gui.fonts);

  struct Case {
    sd::SessionAction action;
    std::string texts;  // what the dialog must be able to draw
  };
  const Case cases[] = {
      {sd::SessionAction::Note, "메모 남기기원격 컴퓨터에 표시할 메모를 입력하세요.전송취소 / 닫기"},
      {sd::SessionAction::Restart, "원격 컴퓨터 재부팅열린 작업이 종료되고 연결이 끊깁니다.재부팅"},
      // Without the host's authenticated identity the editor says why nothing is remembered.
      {sd::SessionAction::EditCustomQuality,
       "사용자 지정 전송 화질현재 연결의 전송 화질을 변경합니다. 색상 품질은 팔레트 감소량입니다. True Color가 "
       "무손실·4:4:4·HDR을 의미하지는 않습니다.True Color화질적응형이 컴퓨터의 기본값으로 기억"
       "인증된 컴퓨터 식별 정보가 없어 현재 세션에만 적용됩니다.저장된 기본값 초기화적용"},
  };
  for (const auto& c : cases) {
    sd::State s;
    s.open(c.action, host);
    s.notice.publish_text("메모를 표시했습니다", 0);
    ImGui::NewFrame();
    EXPECT_FALSE(pass.dialogs(s, host, false)) << "nothing is sent without a press";
    ImGui::Render();
    EXPECT_TRUE(pass.dialog_open());
    if (c.action == sd::SessionAction::EditCustomQuality) {
      ASSERT_TRUE(s.quality_editor) << "the working copy stays while the editor is open";
      EXPECT_FALSE(s.quality_editor->remember);
    }
    ASSERT_TRUE(gui.build());
    ImFont* font = gui.fonts.font(OverlayFonts::k13);
    ASSERT_NE(font, nullptr);
    for (auto cp : qz_client::client_overlay::code_points(c.texts + "메모를 표시했습니다닫기")) {
      EXPECT_NE(font->FindGlyphNoFallback(cp), nullptr) << "U+" << std::hex << cp << " for " << static_cast<int>(c.action);
    }
  }

  // Closed, the overlay gives the keyboard back.
  sd::State closed;
  ImGui::NewFrame();
  pass.dialogs(closed, host, false);
  ImGui::Render();
  ImGui::NewFrame();
  pass.dialogs(closed, host, false);
  ImGui::Render();
  EXPECT_FALSE(pass.dialog_open());
}

}  // namespace
