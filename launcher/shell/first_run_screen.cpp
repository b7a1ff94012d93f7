// The welcome screen and the document view of the first-run consent.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "launcher/remote/page_controls.hpp"
#include "launcher/shell/brand.hpp"
#include "launcher/shell/first_run.hpp"
#include "launcher/shell/first_run_copy.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/kit_context.hpp"
#include "launcher/shell/theme.hpp"
#include "launcher/shell/widgets.hpp"

namespace qz_launcher::first_run {

namespace {

// Reads the rectangle of the item drawn last, so it must come straight after that item. Corners
// (100, 40) and (144, 84) give (122, 62).
void note_centre(float (&at)[2]) {
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  at[0] = (a.x + b.x) / 2;
  at[1] = (a.y + b.y) / 2;
}

// The default covers 3 and anything above it, so callers rule out 4 (no document) first.
const char* version_of(std::uint8_t doc) {
  switch (doc) {
    case 0: return kEulaVersion;
    case 1: return kPrivacyVersion;
    case 2: return kMarketingVersion;
    default: return kDpaVersion;
  }
}

// The numbers cross over at the end: document 2 (marketing) has title 18 and document 3 (DPA) has
// title 17.
std::string_view title_of(const first_run_copy::Copy& c, std::uint8_t doc) {
  switch (doc) {
    case 0: return c.text[15];
    case 1: return c.text[16];
    case 2: return c.text[18];
    default: return c.text[17];
  }
}

void label(std::string_view s, float size, ImU32 colour, fonts::Family family = fonts::Family::Proportional) {
  wrapped_text(s, size, colour, family);
}

// A text of any length, wrapped at the area's right edge. The toolkit's formatted text passes
// through a buffer of 3 KiB: a document goes to it unformatted.
void long_text(std::string_view s, float size, ImU32 colour) {
  // Reports the characters, so that any the font atlas lacks are put in at its next rebuild.
  fonts::note_text(s);
  ImGui::PushFont(fonts::font(fonts::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // Zero means the right edge of the window's content area; the text must be drawn before the
  // matching pop.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A one-pixel rule across the column, `width` wide. The toolkit's own separator runs from the
// window's left to its right edge, past the column.
void divider(float width, float (&at)[3]) {
  // The row is rounded down to a whole point. Drawing on the draw list does not move the cursor,
  // so the Dummy below takes up the rule's space in the layout.
  const ImVec2 a(ImGui::GetCursorScreenPos().x, std::floor(ImGui::GetCursorScreenPos().y));
  ImGui::GetWindowDrawList()->AddRectFilled(a, ImVec2(a.x + width, a.y + 1), ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::Dummy(ImVec2(width, 1));
  at[0] = a.y;
  at[1] = a.x;
  at[2] = a.x + width;
}

std::string_view marketing_note() {
  switch (i18n::resolved()) {
    case i18n::kKorean:
      return "이 기기에만 저장하는 선호입니다. 계정이나 수신 채널에 전송되지 않습니다. 설정에서 이 기기의 선택을 "
             "철회할 수 있습니다.";
    case i18n::kJapanese:
      return "この端末だけに保存する設定です。アカウントや配信先には送信しません。設定でこの端末の選択を撤回できます。";
    default:
      return "This preference is saved on this device only. It is not sent to an account or delivery channel. You can "
             "withdraw this device’s preference in Settings.";
  }
}

std::string_view save_label() {
  switch (i18n::resolved()) {
    case i18n::kKorean: return "저장 실패";
    case i18n::kJapanese: return "保存できません";
    default: return "Could not save";
  }
}

// The Settings card's own texts in the three languages (the copy tables hold the welcome
// screen's).
struct CardCopy {
  // All fields have the same type and are filled by position, so a swapped pair in one of the
  // tables below would compile unnoticed.
  std::string_view heading, drafts, record, withdrawn, agreed, off, withdraw;
};
const CardCopy& card_copy() {
  static const CardCopy en{"Documents and marketing preference",
                           "Review drafts · preferences are stored on this device only, without account, server or "
                           "delivery-channel sync.",
                           "This device’s draft review record",
                           "Withdrawn",
                           "Marketing preference: agreed",
                           "Marketing preference: off",
                           "Withdraw this device’s marketing preference"};
  static const CardCopy ko{"문서 및 마케팅 선택",
                           "검토용 초안 · 이 기기의 선택만 저장하며 계정·서버·수신 채널과 동기화하지 않습니다.",
                           "이 기기의 초안 확인 기록",
                           "철회",
                           "마케팅 선택: 동의",
                           "마케팅 선택: 해제",
                           "이 기기의 마케팅 선택 철회"};
  static const CardCopy ja{"文書とマーケティング設定",
                           "確認用草案 · この端末だけに保存し、アカウント・サーバー・配信先と同期しません。",
                           "この端末の草案確認記録",
                           "撤回",
                           "マーケティング設定：同意",
                           "マーケティング設定：オフ",
                           "この端末のマーケティング設定を撤回"};
  switch (i18n::resolved()) {
    case i18n::kKorean: return ko;
    case i18n::kJapanese: return ja;
    default: return en;
  }
}

// A receipt value as the record shows it; a missing one is a dash.
std::string value_or_dash(const qz_stream::settings::Conf& receipt, const char* key) {
  // Returns its own copy, so the result does not depend on the receipt staying alive.
  const auto v = receipt.get(key);
  return v ? std::string(*v) : std::string("\u2014");
}

}  // namespace

// Lays out the whole screen anew each frame and writes the ticks straight into the state. The
// result is true only when start() returned without throwing in this frame; a failure leaves the
// screen up with its message.
bool State::draw(float ppp) {
  // Chosen before the language box is drawn, so a language picked there reaches these texts in the
  // next frame at the earliest.
  const auto& c = first_run_copy::current();
  bool finished = false;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Keeps 24 points free in a narrow window and stops at 474: a window 400 wide gives 376, one
  // 1000 wide gives 474, one under 24 gives 0.
  const float width = std::clamp(vp->Size.x - 24, 0.0f, 474.0f);
  // Centres the column and rounds to 1/32 point: 163.05 becomes 5218 / 32 = 163.0625.
  const float left = std::round((vp->Size.x - width) / 2 * 32) / 32;
  ImGui::BeginChild("first-run-welcome", ImVec2(0, 0), false);
  ImGui::SetCursorPos(ImVec2(left, 54));
  ImGui::BeginGroup();
  // The wrap position counts from the window's left edge, not from the cursor, hence the added
  // cursor position.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  const ImVec2 logo = ImGui::GetCursorScreenPos();
  brand::paint_logo(ImGui::GetWindowDrawList(), logo, ImVec2(logo.x + 156, logo.y + 34), ppp);
  // The language box at the header's right end, beside the logo.
  const ImVec2 box(logo.x + std::max(156.0f + 8, width - 112), logo.y - 2);
  ImGui::SetCursorScreenPos(box);
  targets.language[0] = box.x + 56;
  targets.language[1] = box.y + ImGui::GetFrameHeight() / 2;
  (void)remote_view::first_run_language_box(fonts::request_rebuild);
  // Placing the box moved the cursor, so it goes back to the logo. The Dummy then reserves the
  // header's 72 points, less the spacing the toolkit adds after an item.
  ImGui::SetCursorScreenPos(logo);
  ImGui::Dummy(ImVec2(width, 34 + 38 - ImGui::GetStyle().ItemSpacing.y));
  label("WELCOME TO QUENZEL", 11, theme::kSecondary);
  label(c.text[0], 26, theme::kText, fonts::Family::Semibold);
  label(c.text[1], 13, theme::kSecondary);
  ImGui::Dummy(ImVec2(0, 13));
  divider(width, targets.divider);
  // One consent line: the numbers of its two texts, the flag it changes, and the document its
  // button opens. The document number also picks the slot in the targets.
  struct Row {
    int statement, hint;
    bool* flag;
    std::uint8_t doc;
  } rows[] = {{2, 5, &eula_checked, 0}, {3, 6, &privacy_checked, 1}, {4, 7, &marketing, 2}};
  for (const Row& r : rows) {
    // The rows share the box's name and the button's label; the pushed number keeps their toolkit
    // ids apart.
    ImGui::PushID(r.statement);
    ImGui::Checkbox("##check", r.flag);
    note_centre(targets.boxes[r.doc]);
    ImGui::SameLine();
    ImGui::BeginGroup();
    // Copied because the toolkit wants a zero-terminated string, which a string_view does not
    // promise.
    const std::string statement(c.text[r.statement]);
    fonts::note_text(statement);
    ImGui::PushFont(fonts::font(fonts::Family::Proportional, 13));
    // Clicking the statement toggles the flag just as the box does. The width leaves 44 points for
    // the view button and 40 for the box: 390 in a column of 474.
    if (ImGui::Selectable(statement.c_str(), false, 0, ImVec2(std::max(0.0f, width - 44 - 40), 0))) *r.flag = !*r.flag;
    ImGui::PopFont();
    label(c.text[r.hint], 11, theme::kSecondary);
    ImGui::EndGroup();
    ImGui::SameLine(width - 44);  // from the column's left edge
    ImGui::PushStyleColor(ImGuiCol_Text, theme::kBlue);
    const std::string view(c.text[8]);
    fonts::note_text(view);
    if (ImGui::Button(view.c_str(), ImVec2(44, 44))) {
      // Setting the number is enough: draw_document() runs at the end of this same frame and opens
      // the view, starting with the summary.
      open_document = r.doc;
      show_full = false;
    }
    note_centre(targets.views[r.doc]);
    ImGui::PopStyleColor();
    ImGui::PopID();
  }
  ImGui::PushStyleColor(ImGuiCol_Text, theme::kSecondary);
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  const std::string dpa(c.text[9]);
  fonts::note_text(dpa);
  if (ImGui::Button(dpa.c_str())) {
    open_document = 3;
    show_full = false;
  }
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  // Worked out once, after the boxes have handled this frame's clicks, so a new tick counts at
  // once and every paired push and pop below sees the same value. Marketing has no part in it.
  const bool ready = eula_checked && privacy_checked;
  const std::string accept(c.text[10]);
  fonts::note_text(accept);
  ImGui::PushStyleColor(ImGuiCol_Button, ready ? theme::kBlue : theme::rgb(0xBEBEDE));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ready ? theme::rgb(0x2647E6) : theme::rgb(0xBEBEDE));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ready ? theme::rgb(0x2647E6) : theme::rgb(0xBEBEDE));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::kWhite);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 12.0f);
  ImGui::PushFont(fonts::font(fonts::Family::Semibold, 13));
  // The order matters: disabling lowers the current opacity, so the full value must be pushed
  // after it, and popped before the disabled block ends.
  if (!ready) ImGui::BeginDisabled();
  // The disabled button keeps its own colours, not the toolkit's faded ones.
  if (!ready) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 1.0f);
  const bool clicked = ImGui::Button(accept.c_str(), ImVec2(width, 48));
  note_centre(targets.accept);
  if (!ready) ImGui::PopStyleVar();
  if (!ready) ImGui::EndDisabled();
  ImGui::PopFont();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  if (clicked && ready) {
    try {
      start();
      finished = true;
    } catch (const std::exception& e) {
      // The exception is turned into text inside the handler, where it is still current, and the
      // label below shows it in this same frame.
      error = qz_base::to_error(std::current_exception())->chain();
    }
  }
  label(c.text[11], 11, theme::kSecondary);
  if (error) label(std::string(save_label()) + ": " + *error, 12, theme::kError);
  ImGui::Dummy(ImVec2(0, 24));
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImGui::EndChild();
  // Called after the child area has ended, because a popup's id depends on the window it is opened
  // from.
  draw_document();
  return finished;
}

// The popup follows `open_document`: while that is 0 to 3 the view is opened and drawn, and 4 lets
// it close. The caller has to call this each frame.
void State::draw_document() {
  if (open_document > 3) return;
  // The document this frame shows: the close button clears `open_document` half-way through the
  // frame, and the rest of it must not index with the cleared value.
  const std::uint8_t doc = open_document;
  const auto& c = first_run_copy::current();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // Between 240 and 620 points: a window 500 wide gives 420. The height of 0 set below lets the
  // popup fit its content, and the pivot of one half keeps it centred as it grows.
  const float width = std::clamp(vp->Size.x - 80, 240.0f, 620.0f);
  ImGui::SetNextWindowSize(ImVec2(width, 0));
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // Asked for only while closed, with the same name that BeginPopupModal uses below.
  if (!ImGui::IsPopupOpen("first-run-document")) ImGui::OpenPopup("first-run-document");
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 18));
  bool open = true;
  if (ImGui::BeginPopupModal("first-run-document", &open, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize)) {
    label(title_of(c, doc), 14, theme::kText, fonts::Family::Semibold);
    ImGui::SameLine(width - 90);
    const std::string close(c.text[12]);
    fonts::note_text(close);
    // Only marks the document as closed; the popup itself is closed further down, once its content
    // is complete.
    if (ImGui::Button(close.c_str())) open_document = 4;
    note_centre(targets.close);
    label(c.text[14], 12, theme::kSecondary);
    label(version_of(doc), 11, theme::kSecondary);
    ImGui::Separator();
    // A window 600 high gives 370, and the summary area then takes 360. The area's name carries
    // the mode and the document ("first-run-doc02" is the marketing summary), so each view keeps
    // its own scroll position.
    const float height = std::max(180.0f, vp->Size.y - 230);
    // The summaries are short: their area stays compact. The full text takes all the height
    // the window gives and scrolls.
    ImGui::BeginChild(("first-run-doc" + std::to_string(show_full) + std::to_string(doc)).c_str(),
                      ImVec2(0, show_full ? height : std::min(height, 360.0f)), false);
    if (show_full) {
      // Marketing has no full text of its own: its entry holds the Privacy Policy's.
      long_text(c.full[doc], 13, theme::kText);
    } else {
      for (const auto& s : c.summaries[doc]) {
        label(s.heading, 13, theme::kText, fonts::Family::Semibold);
        label(s.body, 13, theme::kText);
        ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
      }
      if (doc == 2) label(marketing_note(), 12, theme::kSecondary);
    }
    // Must be read before EndChild: afterwards both calls would answer for the popup, not for the
    // scroll area.
    targets.document_height = ImGui::GetCursorPosY();
    targets.document_scroll_max = ImGui::GetScrollMaxY();
    ImGui::EndChild();
    if (!show_full) {
      const std::string full(c.text[13]);
      fonts::note_text(full);
      // The area above is already drawn for this frame, so the full text appears in the next one.
      if (ImGui::Button(full.c_str())) show_full = true;
      note_centre(targets.full);
    }
    // The toolkit accepts this only between the popup's begin and end.
    if (open_document > 3) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
  // Outside the branch, since the padding was pushed whether or not the popup was drawn.
  ImGui::PopStyleVar();
  // A popup closed through the toolkit's own flag must clear the number too, or the next frame
  // would open it again.
  if (!open) open_document = 4;
}

// Only records which document to show; the view itself needs a later draw_document() call.
void State::draw_settings_card() {
  const auto& c = first_run_copy::current();
  const CardCopy& t = card_copy();
  label(t.heading, 14, theme::kText, fonts::Family::Semibold);
  // The four documents, opened in the view the Settings tab draws after the card.
  const std::pair<int, std::uint8_t> documents[] = {{15, 0}, {16, 1}, {17, 3}, {18, 2}};
  // In screen coordinates, like the item rectangles it is compared with.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  bool first = true;
  for (const auto& [entry, doc] : documents) {
    ui_icons::ActionButton button(c.text[entry]);
    // Wrapping: the next button goes on the same line only when it fits.
    if (!first) {
      // Measured as the button measures itself (its own font, not the card's), and decided before
      // the line is continued: a new line started after SameLine counts the spacing past the last
      // button as content, which can reach past the card.
      const float width = button.natural_width();
      // With the last button ending at 300, a spacing of 8 and a width of 120, the sum is 428: it
      // fits a right edge of 440 and wraps at 420.
      if (ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + width <= right) ImGui::SameLine();
    }
    first = false;
    if (button.ui().clicked) {
      open_document = doc;
      show_full = false;
    }
  }
  label(t.drafts, 12, theme::kSecondary);
  if (receipt) {
    const auto& r = *receipt;
    // Gives "version · language · Unix ms: stamp"; the marketing line passes its title in place of
    // a version.
    const auto line = [&](std::string_view a, std::string b, std::string stamp) {
      label(fmt::format("{} · {} · Unix ms: {}", a, b, stamp), 12, theme::kSecondary);
    };
    const std::string record(t.record);
    const bool open = ImGui::CollapsingHeader(record.c_str());
    // Taken before the record's lines are drawn, while the header is still the last item. The key
    // is the displayed text, so it changes with the language.
    kit::current().button_centres[record] = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2, (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
    if (open) {
      label(c.text[15], 12.5f, theme::kText, fonts::Family::Semibold);
      line(value_or_dash(r, "eula-version"), value_or_dash(r, "eula-language"), value_or_dash(r, "eula-reviewed-at-unix-ms"));
      label(c.text[16], 12.5f, theme::kText, fonts::Family::Semibold);
      line(value_or_dash(r, "privacy-version"), value_or_dash(r, "privacy-language"),
           value_or_dash(r, "privacy-reviewed-at-unix-ms"));
      line(c.text[18], value_or_dash(r, "marketing-language"), value_or_dash(r, "marketing-changed-at-unix-ms"));
      // Tested by presence, so a receipt without a withdrawal shows no line rather than a dash.
      if (r.has("marketing-withdrawn-at-unix-ms")) {
        label(fmt::format("{} · Unix ms: {}", t.withdrawn, value_or_dash(r, "marketing-withdrawn-at-unix-ms")), 12,
              theme::kSecondary);
      }
      label(c.text[14], 12, theme::kSecondary);
    }
  }
  label(marketing ? t.agreed : t.off, 12.5f, theme::kText);
  // The button is created and drawn only while the preference is on, because the second operand is
  // skipped otherwise.
  if (marketing && ui_icons::ActionButton(t.withdraw).ui().clicked) {
    try {
      withdraw();
      // Reached only when withdraw() did not throw, so an earlier message stays until a withdrawal
      // succeeds.
      error.reset();
    } catch (const std::exception&) {
      error = qz_base::to_error(std::current_exception())->chain();
    }
  }
  if (error) label(*error, 12, theme::kError);
}

}  // namespace qz_launcher::first_run
