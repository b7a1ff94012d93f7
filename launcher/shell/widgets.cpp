/*
 * Draws the launcher's controls on Dear ImGui. Buttons and the switch work out a rectangle from
 * the cursor or the given row, submit a toolkit item for input, pack that item's state into a
 * Response and then paint their own surface, artwork and text through the window's draw list; the
 * text inputs leave editing to the toolkit's own field. Textures, button centres and the animation
 * flag live in the kit context, while edited text and switch values belong to the caller. The
 * small helpers at the top are shared by both namespaces below.
 */
#include "launcher/shell/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "launcher/shell/brand.hpp"
#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/kit_context.hpp"
#include "launcher/shell/theme.hpp"

namespace qz_launcher::widget_detail {

using material::Colour;
namespace pal = ui_icons::palette;

ImU32 col(Colour c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Framebuffer pixels per point, from the horizontal scale alone. A scale of zero or less gives 1,
// so the painter never receives an unusable factor.
float ppp() {
  const float s = ImGui::GetIO().DisplayFramebufferScale.x;
  return s > 0 ? s : 1.0f;
}

material::Painter painter(ImDrawList* draw) { return material::Painter::of(draw, ppp()); }

// Paints nothing when flat_shape yields no shape.
void paint_flat(ImDrawList* draw, ImVec2 a, ImVec2 b, Colour fill, std::optional<material::Stroke> stroke, float radius) {
  if (auto shape = material::flat_shape(painter(draw), a, b, fill, stroke, pal::kWhite, radius)) shape->paint(draw);
}

// No width limit and no wrapping, so x is the full length of the longest line. The end pointer is
// passed because a string_view need not be zero-terminated.
ImVec2 measure(const ImFont* font, float size, std::string_view s) {
  return const_cast<ImFont*>(font)->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size());
}

// Hover and focus are those of the toolkit's last submitted item, so this has to run straight
// after the item, before another one is submitted. The rectangle is the caller's and is not
// checked against the item's own.
ui_icons::Response item_response(ImVec2 a, ImVec2 b, bool clicked) {
  ui_icons::Response r;
  r.min = a;
  r.max = b;
  r.clicked = clicked;
  r.hovered = ImGui::IsItemHovered();
  r.focused = ImGui::IsItemFocused();
  return r;
}

}  // namespace qz_launcher::widget_detail

namespace qz_launcher {

using namespace widget_detail;

// Reads the flag from the toolkit's internal context, which is why imgui_internal.h is included. A
// current context must exist.
bool ui_disabled() { return (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

// Tries shorter and shorter prefixes, measuring each together with the ellipsis, and returns the
// first that fits. Cuts fall between UTF-8 characters, never inside one.
std::string elide(const ImFont* font, float size, std::string_view text, float max_width) {
  if (text.empty() || measure(font, size, text).x <= max_width) return std::string(text);
  const auto cps = fonts::code_points(text);
  // Byte offsets of each character's end.
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's length: 0xxxxxxx is 1 byte, 110xxxxx 2, 1110xxxx 3,
    // anything else 4. The min on the next line keeps a sequence cut off at the end of the text
    // from running past it.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    i = std::min(text.size(), i + len);
    ends.push_back(i);
  }
  // Starts with the last character dropped. For "열기" the ends are 3 and 6, so n = 1 tries the
  // first 3 bytes plus the ellipsis. A text of one character skips the loop and becomes the lone
  // ellipsis.
  for (std::size_t n = ends.size() - 1; n >= 1; --n) {
    std::string candidate = std::string(text.substr(0, ends[n - 1])) + "\u2026";
    if (measure(font, size, candidate).x <= max_width) return candidate;
  }
  return "\u2026";
}

namespace {

// A translated label in a font and colour, wrapped or on one line, followed by `space` points.
void styled_label(std::string_view key, fonts::Family family, float size, Colour colour, bool wrapped, float space) {
  const std::string t = i18n::text(key);
  fonts::note_text(t);
  ImGui::PushFont(fonts::font(family, size));
  ImGui::PushStyleColor(ImGuiCol_Text, col(colour));
  if (wrapped) {
    ImGui::TextWrapped("%s", t.c_str());
  } else {
    ImGui::TextUnformatted(t.c_str());
  }
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // The toolkit has already added ItemSpacing.y below the text, so the spacer supplies just the
  // rest of `space`.
  ImGui::Dummy(ImVec2(0, space - ImGui::GetStyle().ItemSpacing.y));
}

}  // namespace

void view_title(std::string_view title, std::string_view subtitle) {
  styled_label(title, fonts::Family::Bold, 26, pal::kText, true, 2);
  styled_label(subtitle, fonts::Family::Proportional, 13, pal::kSecondary, true, 20);
}

// The toolkit's button supplies the frame and the click under a hidden id that does not change
// with the language; the mark and the translated label are painted over it afterwards.
ui_icons::Response google_login_button() {
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b(a.x + width, a.y + 38);
  ImGui::PushStyleColor(ImGuiCol_Button, col(pal::kWhite));
  ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(116, 119, 117, 255));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  const bool clicked = ImGui::Button("##Continue with Google", ImVec2(width, 38));
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  ui_icons::Response r = item_response(a, b, clicked);
  const std::string label = i18n::text("Continue with Google");
  // Keyed by the translated label, so a later button with the same label replaces this entry.
  kit::current().button_centres[label] = ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2);
  if (label.empty()) return r;
  fonts::note_text(label);
  const ImFont* font = fonts::font(fonts::Family::Proportional, 14);
  const ImVec2 size = measure(font, 14, label);
  const float cy = (a.y + b.y) / 2;
  // Centres mark and label as one group: a 20-point mark, a 12-point gap, then the text. With a
  // 120-point label in a 400-point button starting at 0, left is 200 - 76 = 124, the mark covers
  // 124 to 144 and the text 156 to 276.
  const float left = (a.x + b.x) / 2 - (32 + size.x) / 2;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  auto mark = kit::kept_texture("google-sign-in-logo", "google-g",
                                [](std::uint32_t& w, std::uint32_t& h, std::vector<std::uint8_t>& rgba) {
                                  auto bytes = brand::sign_in_mark();
                                  // The size has to match the embedded artwork, since the pixel
                                  // bytes are copied as they are.
                                  w = h = 64;
                                  rgba.assign(bytes.begin(), bytes.end());
                                });
  draw->AddImage(mark.id(), ImVec2(left, cy - 10), ImVec2(left + 20, cy + 10));
  draw->AddText(font, 14, ImVec2(left + 32, cy - size.y / 2), ImGui::GetColorU32(IM_COL32(31, 31, 31, 255)), label.c_str());
  return r;
}

void wrapped_text(std::string_view s, float size, ImU32 colour, fonts::Family family) {
  const std::string t(s);
  fonts::note_text(t);
  ImGui::PushFont(fonts::font(family, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // The text goes through "%s" so that a percent sign in it is not read as a format. The copy
  // above supplies the terminating zero.
  ImGui::TextWrapped("%s", t.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void busy_spinner(std::string_view label) {
  // A turning arc beside the label; its phase follows the toolkit's clock, which moves only with
  // the frames drawn: the frame notes it, and the next one follows without waiting for input.
  kit::current().animating = true;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float r = 7;
  // Six radians per second, about one turn each 1.05 seconds. The arc spans 4.2 radians, roughly
  // 240 degrees, which leaves a gap that makes the turning visible.
  const float start = float(ImGui::GetTime() * 6.0);
  draw->PathArcTo(ImVec2(at.x + r, at.y + r + 1), r, start, start + 4.2f, 16);
  draw->PathStroke(widget_detail::col(ui_icons::palette::kBlue), 0, 2);
  // The draw list does not move the layout, so this reserves the 16-point square the arc occupies
  // and lets the label follow on the same line.
  ImGui::Dummy(ImVec2(2 * r + 2, 2 * r + 2));
  if (!label.empty()) {
    ImGui::SameLine();
    wrapped_text(i18n::text(label), 12, theme::kSecondary);
  }
}

bool begin_dialog(const char* id, ImGuiWindowFlags flags) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kDialogPadding, kDialogPadding));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 12.0f);
  const bool open = ImGui::BeginPopupModal(id, nullptr, flags | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize);
  // Popped before the dialog's contents are drawn: the window took both values when it began, and
  // popups opened from inside it should not inherit them. The pop also has to happen when the
  // dialog is closed.
  ImGui::PopStyleVar(2);
  return open;
}

void field_label(std::string_view text) {
  styled_label(text, fonts::Family::Semibold, 11, pal::kSecondary, false, 6);
}

namespace {

// The toolkit's editor works on a fixed buffer: the text is copied in and out each frame.
ui_icons::Response edit_line(const char* id, std::string& text, const std::string& placeholder, ImVec2 a, ImVec2 b) {
  char buffer[1024];
  const std::size_t n = std::min(text.size(), sizeof(buffer) - 1);
  std::copy_n(text.data(), n, buffer);
  buffer[n] = 0;
  // The field's caption is drawn above it: the id is only an id and never a label beside it.
  const std::string hidden = std::string_view(id).find("##") == std::string_view::npos ? "##" + std::string(id) : id;
  // With EnterReturnsTrue the result means Enter was pressed, not that the text was edited. Edits
  // are therefore found below by comparing the buffer with the caller's text.
  const bool submitted = ImGui::InputTextWithHint(hidden.c_str(), placeholder.c_str(), buffer, sizeof(buffer),
                                                  ImGuiInputTextFlags_EnterReturnsTrue);
  ui_icons::Response r = item_response(a, b, false);
  // Replaces the navigation focus set by item_response with whether the field is being edited.
  r.focused = ImGui::IsItemActive();
  r.deactivated = ImGui::IsItemDeactivated();
  r.changed = std::string_view(buffer) != text;
  r.submitted = submitted;
  if (r.changed) text = buffer;
  return r;
}

}  // namespace

ui_icons::Response primary_button(std::string_view label, float width) {
  ui_icons::ActionButton button(i18n::text(label));
  button.primary = true;
  // A width of zero or less selects the available width; in ActionButton::ui a positive width
  // takes precedence over full_width.
  button.full_width = width <= 0;
  button.width = width;
  return button.ui();
}

ui_icons::Response large_text_input(const char* id, std::string& text, std::string_view hint) {
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b(a.x + width, a.y + 38);
  const std::string placeholder = i18n::text(hint);
  fonts::note_text(placeholder);
  fonts::note_text(text);
  ImGui::PushFont(fonts::font(fonts::Family::Proportional, 13));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, col(pal::kWhite));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, col(pal::kWhite));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, col(pal::kWhite));
  ImGui::PushStyleColor(ImGuiCol_Border, col(pal::kOutline));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  // Has to follow PushFont, because the padding is worked out from the current font size. At 13
  // points it is (38 - 13) / 2 = 12.5 above and below, which makes the frame exactly the 38 points
  // that `b` assumes.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14, std::max(0.0f, (38 - ImGui::GetFontSize()) / 2)));
  ImGui::SetNextItemWidth(width);
  ui_icons::Response r = edit_line(id, text, placeholder, a, b);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  return r;
}

ui_icons::Response text_field(const char* id, std::string& text, std::string_view hint, float width) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b(a.x + width, a.y + 38);
  // The box is painted first and the editor then sits on it with a transparent, borderless frame.
  // The Response still reports the whole box as its rectangle.
  paint_flat(draw, a, b, pal::kWhite, material::Stroke{1, pal::kOutline}, 11);
  const std::string placeholder = i18n::text(hint);
  fonts::note_text(placeholder);
  fonts::note_text(text);
  ImGui::PushFont(fonts::font(fonts::Family::Monospace, 13));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  const float inner_h = 36;
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, std::max(0.0f, (inner_h - ImGui::GetFontSize()) / 2)));
  // Insets the editor by 12 points at the left, 12 at the right through `width - 24`, and 1 at the
  // top for the outline. The padding above makes it 36 points high, so 1 point is left at the
  // bottom too.
  ImGui::SetCursorScreenPos(ImVec2(a.x + 12, a.y + 1));
  ImGui::SetNextItemWidth(width - 24);
  ui_icons::Response r = edit_line(id, text, placeholder, a, b);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // The inset editor left the cursor at its own position, so it is moved to the box's left edge,
  // one spacing below. The empty item after it makes the window count the moved cursor in its
  // content size.
  ImGui::SetCursorScreenPos(ImVec2(a.x, b.y + ImGui::GetStyle().ItemSpacing.y));
  ImGui::Dummy(ImVec2(0, 0));
  return r;
}

}  // namespace qz_launcher

namespace qz_launcher::ui_icons {

using material::Colour;
using namespace widget_detail;
namespace {
Response respond(ImVec2 a, ImVec2 b, bool clicked) { return item_response(a, b, clicked); }
}  // namespace


std::string_view artwork_name(ActionIcon icon) {
  switch (icon) {
    case ActionIcon::Users: return "users";
    case ActionIcon::Key: return "key-round";
    case ActionIcon::Monitor: return "monitor-check";
    case ActionIcon::Link: return "link";
    case ActionIcon::Settings: return "settings";
    case ActionIcon::Download: return "download";
    case ActionIcon::Accessibility: return "accessibility";
    case ActionIcon::Network: return "network";
    case ActionIcon::Microphone: return "mic";
    default: return "";
  }
}

std::string_view artwork_name(ActionTrailing trailing) {
  switch (trailing) {
    case ActionTrailing::Chevron: return "chevron-right";
    case ActionTrailing::Arrow: return "arrow-up-right";
    default: return "";
  }
}

// The texture is stored under the icon's name without the tint, which is multiplied in when
// drawing, so one texture serves every colour.
void action_artwork(ImDrawList* draw, ImVec2 min, ImVec2 max, std::string_view name, Colour tint) {
  const std::string key(name);
  auto texture = kit::kept_texture("launcher-action-artwork/" + key, key,
                                   [&](std::uint32_t& w, std::uint32_t& h, std::vector<std::uint8_t>& rgba) {
                                     auto bytes = brand::action_icon(name);
                                     w = h = 72;
                                     rgba.assign(bytes.begin(), bytes.end());
                                   });
  draw->AddImage(texture.id(), min, max, ImVec2(0, 0), ImVec2(1, 1), col(tint));
}

// `label` holds the translated text from here on. It also serves as the item's id and as its key
// in button_centres, so both change with the interface language.
ActionButton::ActionButton(std::string_view l) : label(i18n::text(l)) {}

// Repeats the font, slot widths and 28-point margin of `ui` and has to change together with them.
// A 60-point label with icon and trailing mark gives 60 + 24 + 22 + 28 = 134. A positive `width`
// is returned unchanged, and full_width plays no part.
float ActionButton::natural_width() const {
  const float icon_slot = icon != ActionIcon::None ? 24.0f : 0.0f;
  const float trailing_slot = trailing != ActionTrailing::None ? 22.0f : 0.0f;
  const float label_width = label.empty() ? 0.0f : measure(fonts::font(fonts::Family::Semibold, 13), 13, label).x;
  return width > 0 ? width : label_width + icon_slot + trailing_slot + 28;
}

Response ActionButton::ui() const {
  const bool disabled = ui_disabled();
  const float icon_slot = icon != ActionIcon::None ? 24.0f : 0.0f;
  const float trailing_slot = trailing != ActionTrailing::None ? 22.0f : 0.0f;
  const Colour label_colour =
      disabled ? palette::kSecondary : primary ? palette::kWhite : danger ? palette::kDanger : palette::kText;
  const ImFont* font = fonts::font(fonts::Family::Semibold, 13);
  const float avail = ImGui::GetContentRegionAvail().x;
  // The label gets what the margins and slots leave, but at least 24 points. With 100 points
  // available and both slots in use, that is 100 - 28 - 24 - 22 = 26.
  const float max_label = std::max(24.0f, avail - 28 - icon_slot - trailing_slot);
  const std::string shown = elide(font, 13, label, max_label);
  fonts::note_text(shown);
  const ImVec2 label_size = shown.empty() ? ImVec2(0, 0) : measure(font, 13, shown);
  const float content = label_size.x + icon_slot + trailing_slot;
  // An explicit width comes first, then full_width, then the content plus 14 points on either
  // side. All three are capped at the available width.
  const float shown_width = width > 0 ? std::min(avail, width) : full_width ? avail : std::min(avail, content + 28);
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b(a.x + shown_width, a.y + 38);
  // Input comes first because the fill depends on this frame's hover and focus. The fallback id is
  // needed for an empty label, which would otherwise give the item its parent's id.
  const bool clicked = ImGui::InvisibleButton(label.empty() ? "##action" : label.c_str(), ImVec2(shown_width, 38));
  kit::current().button_centres[label] = ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2);
  Response r = respond(a, b, clicked && !disabled);
  const bool hot = r.hovered || r.focused;
  Colour fill = palette::kWhite;
  // Disabled wins over the rest, and accent counts only on a primary button. `danger` changes the
  // label's colour but not the fill.
  if (disabled) {
    fill = palette::kDisabled;
  } else if (primary && accent) {
    // Darkens the accent to nine tenths, dropping fractions: a channel of 255 becomes 229.
    fill = hot ? material::rgb(std::uint8_t(accent->r * 0.9), std::uint8_t(accent->g * 0.9), std::uint8_t(accent->b * 0.9))
               : *accent;
  } else if (primary) {
    fill = hot ? palette::kBlueHover : palette::kBlue;
  } else if (hot) {
    fill = palette::kTint;
  }
  std::optional<material::Stroke> outline;
  // Primary buttons have no outline, so keyboard focus shows on them through the hover fill
  // instead.
  if (!primary) outline = material::Stroke{1, r.focused ? palette::kFocus : palette::kButtonOutline};
  ImDrawList* draw = ImGui::GetWindowDrawList();
  paint_flat(draw, a, b, fill, outline, radius);
  const float cy = (a.y + b.y) / 2;
  // Icon, label and trailing slot are centred as one group. For the 134-point button with a
  // 60-point label, content is 106 and origin 14: the icon covers 14 to 30 and the label starts at
  // 38.
  const float origin = (a.x + b.x) / 2 - content / 2;
  if (icon != ActionIcon::None) {
    const Colour tint = !disabled && trailing != ActionTrailing::None ? palette::kFocus : label_colour;
    action_artwork(draw, ImVec2(origin, cy - 8), ImVec2(origin + 16, cy + 8), artwork_name(icon), tint);
  }
  if (trailing != ActionTrailing::None) {
    // Placed from the right edge, not from the group, so the mark stays at the end when the button
    // is wider than its content.
    action_artwork(draw, ImVec2(b.x - 25, cy - 7), ImVec2(b.x - 11, cy + 7), artwork_name(trailing), palette::kSecondary);
  }
  if (!shown.empty()) {
    draw->AddText(font, 13, ImVec2(origin + icon_slot, cy - label_size.y / 2), col(label_colour), shown.c_str());
  }
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

Response action_row(std::string_view label, std::string_view tooltip, ActionIcon icon, ActionTrailing trailing) {
  ActionButton button(label);
  button.icon = icon;
  button.trailing = trailing;
  Response r = button.ui();
  if (r.hovered && !ui_disabled()) ImGui::SetTooltip("%s", i18n::text(tooltip).c_str());
  return r;
}

// Reports the click but does not change the selection; the caller passes the new `selected` on a
// later frame.
Response choice_button(std::string_view label, bool selected, float width) {
  const std::string text = i18n::text(label);
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b(a.x + width, a.y + 38);
  const bool clicked = ImGui::InvisibleButton(text.empty() ? "##choice" : text.c_str(), ImVec2(width, 38));
  kit::current().button_centres[text] = ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2);
  Response r = respond(a, b, clicked);
  const Colour fill = selected ? palette::kBlue : r.hovered ? palette::kTint : palette::kWhite;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  paint_flat(draw, a, b, fill, material::Stroke{1, selected ? palette::kBlue : palette::kButtonOutline}, 7);
  const ImFont* font = fonts::font(fonts::Family::Semibold, 12.5f);
  // Leaves 8 points on either side. The tooltip below shows the full text, so a shortened label
  // can still be read.
  const std::string shown = elide(font, 12.5f, text, std::max(1.0f, width - 16));
  fonts::note_text(shown);
  const ImVec2 size = measure(font, 12.5f, shown);
  const Colour c = selected ? palette::kWhite : palette::kChoiceText;
  if (!shown.empty()) {
    draw->AddText(font, 12.5f, ImVec2((a.x + b.x - size.x) / 2, (a.y + b.y - size.y) / 2),
                  ImGui::GetColorU32(ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, 1)), shown.c_str());
  }
  if (r.hovered && !ui_disabled()) ImGui::SetTooltip("%s", text.c_str());
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

Response refresh_button(std::string_view tooltip) {
  const bool disabled = ui_disabled();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b(a.x + 38, a.y + 38);
  // The id is fixed, so two refresh buttons in one window need different id scopes around them.
  const bool clicked = ImGui::InvisibleButton("##refresh", ImVec2(38, 38));
  Response r = respond(a, b, clicked && !disabled);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  paint_flat(draw, a, b, r.hovered && !disabled ? palette::kTint : palette::kWhite, material::Stroke{1, palette::kOutline}, 7);
  const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  const ImU32 ink = ImGui::GetColorU32(disabled ? ImVec4(114 / 255.f, 114 / 255.f, 111 / 255.f, 1)
                                                : ImVec4(56 / 255.f, 89 / 255.f, 249 / 255.f, 1));
  constexpr double kPi = 3.14159265358979323846;
  std::vector<ImVec2> arc;
  for (int k = 0; k <= 48; ++k) {
    // Runs from 45 to 330 degrees in 48 steps, clockwise on screen because y grows downwards. The
    // remaining 75 degrees are the gap for the arrowhead.
    const double t = (45.0 + k * 285.0 / 48.0) * kPi / 180.0;
    arc.emplace_back(float(c.x + 6 * std::cos(t)), float(c.y + 6 * std::sin(t)));
  }
  draw->AddPolyline(arc.data(), int(arc.size()), ink, ImDrawFlags_None, 1.4f);
  // The middle point is where the arc ends: at radius 6 and 330 degrees, x is 6 * 0.866 = 5.196
  // and y is -3. A change of radius or end angle has to move the head as well.
  const ImVec2 head[] = {ImVec2(c.x + 1.5f, c.y - 3), ImVec2(c.x + 5.196f, c.y - 3), ImVec2(c.x + 5.196f, c.y - 6.7f)};
  draw->AddPolyline(head, 3, ink, ImDrawFlags_None, 1.4f);
  if (r.hovered && !disabled) ImGui::SetTooltip("%s", i18n::text(tooltip).c_str());
  return r;
}

Response toggle(ImVec2 row_min, ImVec2 row_max, const char* id, bool& on, std::string_view label) {
  const bool disabled = ui_disabled();
  const ImVec2 centre(row_max.x - 28, (row_min.y + row_max.y) / 2);
  // The area that takes clicks is 56 by 44 points, larger than the 48 by 26 switch. For a row
  // ending at x = 400 the centre is 372, the click area 344 to 400 and the switch 348 to 396.
  const ImVec2 hit_a(centre.x - 28, centre.y - 22), hit_b(centre.x + 28, centre.y + 22);
  const ImVec2 vis_a(centre.x - 24, centre.y - 13), vis_b(centre.x + 24, centre.y + 13);
  // The row has its own layout, so the cursor is put back at the end as if the switch had not been
  // submitted.
  const ImVec2 saved = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(hit_a);
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(56, 44));
  Response r = respond(hit_a, hit_b, clicked && !disabled);
  // Flipped before painting, so the track, knob and tooltip already show the new state in the
  // frame of the click.
  if (r.clicked) {
    on = !on;
    r.changed = true;
  }
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (r.focused) {
    // The focus ring follows the click area, 1 point inside it, with a transparent fill so that
    // the row stays visible.
    paint_flat(draw, ImVec2(hit_a.x + 1, hit_a.y + 1), ImVec2(hit_b.x - 1, hit_b.y - 1), material::rgb(0, 0, 0, 0),
               material::Stroke{1, palette::kFocus}, 9);
  }
  const Colour track = disabled ? palette::kDisabled : on ? palette::kFocus : palette::kTrackOff;
  material::switch_shape(vis_a, vis_b, on, track, palette::kWhite).paint(draw);
  if (r.hovered && !disabled) {
    ImGui::SetTooltip("%s", i18n::text(on ? "켜짐 · 눌러서 끄기" : "꺼짐 · 눌러서 켜기").c_str());
  }
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  (void)label;  // the row draws its own label; the toolkit has no accessibility tree to give it to
  ImGui::SetCursorScreenPos(saved);
  return r;
}

}  // namespace qz_launcher::ui_icons
