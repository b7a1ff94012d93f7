#include "launcher/account/account_view.hpp"

#include <imgui.h>

#include <algorithm>

#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"

namespace qz_launcher::account_view {

namespace {

void text(std::string_view source, fonts::Family family, float size, ImU32 colour) {
  wrapped_text(i18n::text(source), size, colour, family);
}

Action choose(bool register_computer) {
  Action a;
  a.kind = Action::Kind::ChooseSetup;
  a.register_computer = register_computer;
  return a;
}

}  // namespace

std::optional<Action> draw_setup_chooser() {
  std::optional<Action> out;
  const float width = std::min(500.0f, ImGui::GetContentRegionAvail().x);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  text("How will you use Quenzel?", fonts::Family::Bold, 25, theme::kText);
  ImGui::Dummy(ImVec2(0, 8));
  text("Choose where to start. You can use both features and change this choice during setup.",
       fonts::Family::Proportional, 13, theme::kSecondary);
  ImGui::Dummy(ImVec2(0, 22));
  ImGui::PushItemWidth(width);
  ui_icons::ActionButton connect(i18n::text("Connect to another computer"));
  connect.primary = true;
  connect.full_width = true;
  if (connect.ui().clicked) out = choose(false);
  text("Sign in to access your computers.", fonts::Family::Proportional, 11.5f, theme::kSecondary);
  ImGui::Dummy(ImVec2(0, 10));
  ui_icons::ActionButton company(i18n::text("회사 컴퓨터로 설정"));
  company.radius = 10;
  company.full_width = true;
  if (company.ui().clicked) out = choose(true);
  ImGui::PopItemWidth();
  text("Register this computer first. An administrator assigns employee access afterward.",
       fonts::Family::Proportional, 11.5f, theme::kSecondary);
  ImGui::Dummy(ImVec2(0, 14));
  text("You can change this later.", fonts::Family::Proportional, 11.5f, theme::kSecondary);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  return out;
}

}  // namespace qz_launcher::account_view
