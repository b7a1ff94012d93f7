/*
 * Draws the certificate prompt with ImGui, top to bottom in one pass, and reports which button was
 * clicked in this frame. It keeps no state between calls and acts on neither answer itself, so the
 * caller must handle the returned clicks. The changed flag of the target selects both the title
 * and the extra warning.
 */
#include "launcher/remote/trust_dialog.hpp"

#include <string>

#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"

namespace qz_launcher::trust_dialog {

namespace {

ImVec2 centre_of_last_item() {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2);
}

}  // namespace

Clicks body(const viewer_launch::Unapproved& target, std::array<ImVec2, 2>& buttons) {
  Clicks clicks;
  constexpr float kWidth = 430;
  const bool changed = target.changed;
  const std::string title = i18n::text(changed ? "The certificate changed" : "Trust this certificate?");
  fonts::note_text(title);
  ImGui::PushFont(fonts::font(fonts::Family::Semibold, 17));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::rgb(0x171717));
  ImGui::TextUnformatted(title.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::Dummy(ImVec2(0, 6));
  wrapped_text(target.address, 13, theme::rgb(0x72726F));
  ImGui::Dummy(ImVec2(0, 8));
  // The fingerprint in a white box with a 10-point margin and corners of radius 8.
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The box must lie behind the text, yet its height is known only once the text has wrapped. So
  // the text is drawn first into channel 1, the rectangle afterwards into channel 0, and the merge
  // puts channel 0 underneath.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  const ImVec2 box = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(box.x + 10, box.y + 10));
  // The cursor already sits 10 points in, so 430 - 20 leaves the same margin on the right: with
  // the box at x = 100, text runs from 110 to 520 and the box ends at 530.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kWidth - 20);
  fonts::note_text(target.fingerprint);
  ImGui::PushFont(fonts::font(fonts::Family::Proportional, 11));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::rgb(0x555553));
  ImGui::TextWrapped("%s", target.fingerprint.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::PopTextWrapPos();
  const float bottom = ImGui::GetItemRectMax().y + 10;
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(box, ImVec2(box.x + kWidth, bottom), theme::kWhite, 8);
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(box.x, bottom));
  ImGui::Dummy(ImVec2(kWidth, 0));
  if (changed) {
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kWidth);
    const std::string warning =
        i18n::text("This address used a different certificate before. Unless the host was reinstalled, do not approve.");
    wrapped_text(warning, 13, theme::rgb(0xAD2D45));
    ImGui::PopTextWrapPos();
  }
  ImGui::Dummy(ImVec2(0, 14));
  ui_icons::ActionButton approve("Approve");
  approve.primary = true;
  clicks.approve = approve.ui().clicked;
  // Read before the next item is submitted, since ImGui keeps the rectangle of the last item only.
  buttons[0] = centre_of_last_item();
  ImGui::SameLine();
  clicks.cancel = ui_icons::ActionButton("Cancel").ui().clicked;
  buttons[1] = centre_of_last_item();
  return clicks;
}

}  // namespace qz_launcher::trust_dialog
