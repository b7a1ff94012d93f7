// The controls other pages draw, in headless frames: greyed rows give no click, the language box
// changes the display language only for another language, and "Check official releases" opens
// the hosted website's download page.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include "launcher/account/open_browser.hpp"
#include "launcher/remote/page_controls.hpp"
#include "launcher/shell/first_run.hpp"
#include "launcher/shell/harness.hpp"
#include "signal/login.hpp"
#include "tests/harness/process.hpp"

namespace {

namespace rv = qz_launcher::remote_view;
namespace i18n = qz_launcher::i18n;
using qz_launcher::Action;
using qz_launcher::ui_icons::ActionIcon;

// The button a frame drew under `label`, clicked; whether any frame of the click reported it.
bool click_label(qz_launcher::kit::Harness& h, const std::string& label, const std::function<bool()>& draw) {
  h.kit().button_centres.clear();
  h.frame([&] { (void)draw(); });
  const auto it = h.kit().button_centres.find(label);
  EXPECT_NE(it, h.kit().button_centres.end()) << label << " was not drawn";
  if (it == h.kit().button_centres.end()) return false;
  bool seen = false;
  h.click(it->second, [&] { seen |= draw(); });
  return seen;
}

TEST(PageControls, GreyedRowsNeverClick) {
  i18n::set_language(i18n::kEnglish);
  struct Case {
    const char* what;
    std::string label;
    std::function<bool(bool)> draw;
  } cases[] = {
      {"an account link", "Account, profile and invitations",
       [](bool on) {
         return rv::account_link_row(on, "계정·프로필·초대", "계정 정보와 회사 초대 확인", ActionIcon::Users).clicked;
       }},
  };
  for (const auto& c : cases) {
    for (const bool enabled : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (enabled ? " enabled" : " greyed"));
      qz_launcher::kit::Harness h;
      EXPECT_EQ(click_label(h, c.label, [&] { return c.draw(enabled); }), enabled);
    }
  }
}

TEST(PageControls, CheckOfficialReleasesOpensTheDownloadPage) {
  i18n::set_language(i18n::kEnglish);
  qz_launcher::kit::Harness h;
  std::optional<Action> pending = Action(Action::Kind::RefreshAll);
  EXPECT_TRUE(click_label(h, "Check official releases", [&] {
    rv::about_updates_body(pending);
    return pending && pending->kind == Action::Kind::OpenUrl;
  }));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->kind, Action::Kind::OpenUrl);
  EXPECT_EQ(pending->url, qz_signal::login::hosted_origins().main_site + "/en/download");
  // The launcher's browser opener takes it.
  EXPECT_EQ(qz_launcher::account_effects::browser_address_refusal(pending->url), std::nullopt);
}

// The language box drawn at a known place; the entry `name` of its open list clicked.
struct LanguageBox {
  explicit LanguageBox(i18n::Language shown) : h(shown) {}
  qz_launcher::kit::Harness h;  // sets the display language
  int reinstalls = 0;
  std::optional<i18n::Language> last;
  ImVec2 at{40, 40};
  void draw() {
    ImGui::SetCursorScreenPos(at);
    if (auto picked = rv::first_run_language_box([&] { ++reinstalls; })) last = picked;
  }
  void pick(int row) {
    h.frame([&] { draw(); });
    h.click(ImVec2(at.x + 50, at.y + 8), [&] { draw(); });
    h.frame([&] { draw(); });
    ImGuiWindow* list = ImGui::FindWindowByName("##Combo_00");
    ASSERT_NE(list, nullptr);
    // Rows of one line each, in the box's order: 한국어, English, 日本語.
    const float line = ImGui::GetTextLineHeightWithSpacing();
    const ImVec2 row_at(list->Pos.x + 30, list->Pos.y + ImGui::GetStyle().WindowPadding.y + line * (float(row) + 0.5f));
    h.click(row_at, [&] { draw(); });
  }
};

TEST(PageControls, TheLanguageBoxSwitchesOnlyToAnotherLanguage) {
  struct Case {
    i18n::Language from;
    int row;
    std::optional<i18n::Language> picked;
    const char* sign_in;  // "Sign in" in the frames that follow
  } cases[] = {
      {i18n::kEnglish, 0, i18n::kKorean, "로그인"},
      {i18n::kKorean, 1, i18n::kEnglish, "Sign in"},
      {i18n::kEnglish, 2, i18n::kJapanese, "サインイン"},
      {i18n::kKorean, 0, std::nullopt, "로그인"},  // the language already shown
      {i18n::kEnglish, 1, std::nullopt, "Sign in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(i18n::language_code(c.from)) + " row " + std::to_string(c.row));
    LanguageBox box(c.from);
    box.pick(c.row);
    EXPECT_EQ(box.last, c.picked);
    EXPECT_EQ(box.reinstalls, c.picked ? 1 : 0);
    EXPECT_EQ(i18n::resolved(), c.picked.value_or(c.from));
    EXPECT_EQ(i18n::preference(), c.picked.value_or(c.from));
    EXPECT_EQ(i18n::text("Sign in"), c.sign_in);
  }
  i18n::set_language(i18n::kEnglish);
}

// The welcome screen before any consent: picking 한국어 turns its next frame Korean, and the
// pick alone writes no receipt.
TEST(PageControls, FirstRunScreenTurnsKoreanFromItsLanguageBox) {
  qz_test::TempDir root("qz-first-run-language");
  i18n::set_language(i18n::kEnglish);
  qz_launcher::kit::Harness h;
  qz_launcher::first_run::State s;
  s.receipt_file = root.path() / "first-run-review.conf";
  bool finished = false;
  const auto page = [&] { finished |= s.draw(1); };
  h.frame(page);
  const ImVec2 box(s.targets.language[0], s.targets.language[1]);
  h.click(box, page);
  h.frame(page);
  ImGuiWindow* list = ImGui::FindWindowByName("##Combo_00");
  ASSERT_NE(list, nullptr);
  const float line = ImGui::GetTextLineHeightWithSpacing();
  h.click(ImVec2(list->Pos.x + 30, list->Pos.y + ImGui::GetStyle().WindowPadding.y + line * 0.5f), page);
  EXPECT_EQ(i18n::resolved(), i18n::kKorean);
  EXPECT_EQ(i18n::text("Sign in"), "로그인");
  EXPECT_FALSE(finished);
  EXPECT_FALSE(std::filesystem::exists(*s.receipt_file));
  i18n::set_language(i18n::kEnglish);
}

}  // namespace
