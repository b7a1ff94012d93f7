// The launcher's widget kit on the GUI toolkit: action, choice and refresh buttons, the switch,
// the standard input, the page title block, field captions, line icons and text shortening. The
// kit fixes the launcher's look (38-point controls, the palette below, the material surfaces);
// texts are translation keys, translated here.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/shell/fonts.hpp"
#include "launcher/shell/material.hpp"

namespace qz_launcher::ui_icons {

namespace palette {
inline constexpr material::Colour kWhite = material::rgb(255, 255, 255);
inline constexpr material::Colour kText = material::rgb(23, 23, 23);
inline constexpr material::Colour kSecondary = material::rgb(114, 114, 111);
inline constexpr material::Colour kChoiceText = material::rgb(85, 85, 83);
inline constexpr material::Colour kBlue = material::rgb(56, 89, 249);
inline constexpr material::Colour kBlueHover = material::rgb(38, 71, 230);
inline constexpr material::Colour kTint = material::rgb(237, 240, 255);
inline constexpr material::Colour kFocus = material::rgb(109, 76, 214);
inline constexpr material::Colour kDanger = material::rgb(173, 45, 69);
inline constexpr material::Colour kButtonOutline = material::rgb(205, 205, 201);
inline constexpr material::Colour kOutline = material::rgb(232, 232, 229);
inline constexpr material::Colour kTrackOff = material::rgb(207, 207, 203);
inline constexpr material::Colour kDisabled = material::rgb(239, 239, 237);
}  // namespace palette

// What a widget reports for the frame.
struct Response {
  ImVec2 min, max;
  bool clicked = false;
  bool hovered = false;
  // Keyboard focus; for a text field, that it is being edited (the toolkit's navigation focus
  // stays on a field that a click on blank space has ended the editing of).
  bool focused = false;
  bool changed = false;
  bool submitted = false;    // Enter in a text field
  bool deactivated = false;  // a text field's editing ended in this frame (Enter, Escape, a click elsewhere, Tab)
};

enum class ActionIcon : std::uint8_t { Users, Key, Monitor, Link, Settings, Download, Accessibility, Network, Microphone, None };
enum class ActionTrailing : std::uint8_t { Chevron, Arrow, None };
std::string_view artwork_name(ActionIcon icon);
std::string_view artwork_name(ActionTrailing trailing);

struct ActionButton {
  explicit ActionButton(std::string_view label);
  std::string label;  // translated
  std::optional<material::Colour> accent;
  float radius = 8.0f;
  bool primary = false;
  bool danger = false;
  bool full_width = false;
  float width = 0;  // points; 0 sizes the button by full_width or its label
  ActionTrailing trailing = ActionTrailing::None;
  ActionIcon icon = ActionIcon::None;
  Response ui() const;
  // The width `ui` gives it with room to spare: its whole label, icon and trailing mark.
  float natural_width() const;
};

Response action_row(std::string_view label, std::string_view tooltip, ActionIcon icon, ActionTrailing trailing);
// Paints a line icon into the rectangle, multiplied by `tint`; unknown names paint the chevron.
void action_artwork(ImDrawList* draw, ImVec2 min, ImVec2 max, std::string_view name, material::Colour tint);
Response choice_button(std::string_view label, bool selected, float width);
Response refresh_button(std::string_view tooltip);
// The switch at the right end of `row`; flips `on` when activated.
Response toggle(ImVec2 row_min, ImVec2 row_max, const char* id, bool& on, std::string_view label);

}  // namespace qz_launcher::ui_icons

namespace qz_launcher {

// The single-line input: white box, 1-point outline, radius 11, 38 points high.
ui_icons::Response text_field(const char* id, std::string& text, std::string_view hint, float width);
// The full-width input in the body font: its own frame styled like the box (margin 14 points
// left and right, radius 10, 1-point outline), 38 points high.
ui_icons::Response large_text_input(const char* id, std::string& text, std::string_view hint);
void view_title(std::string_view title, std::string_view subtitle);
// The "Continue with Google" sign-in button across the available width, with a neutral mark of
// our own.
ui_icons::Response google_login_button();
void field_label(std::string_view text);
// The filled button in the accent colour, `width` wide (the available width when 0) and 38
// points high; `label` is a translation key.
ui_icons::Response primary_button(std::string_view label, float width = 0);
// `text` as it stands (already translated), wrapped to the area, in a family, size and colour.
void wrapped_text(std::string_view text, float size, ImU32 colour, fonts::Family family = fonts::Family::Proportional);

// A turning arc, then `label` (a translation key; none when empty) in secondary text. The frame
// that draws it is drawn again shortly after, so the arc keeps turning without input.
void busy_spinner(std::string_view label);

// The launcher's modal dialogs: the inner margin and the rounding of the kit's cards, no title
// bar, not resizable. Opened like the toolkit's own modal (EndPopup when it returns true).
inline constexpr float kDialogPadding = 20.0f;
bool begin_dialog(const char* id, ImGuiWindowFlags flags = 0);

// `text` on one line, shortened with "…" from the end until it fits `max_width` (the lone
// ellipsis when nothing fits).
std::string elide(const ImFont* font, float size, std::string_view text, float max_width);

// Whether the current UI is disabled (an add-enabled call with false).
bool ui_disabled();

}  // namespace qz_launcher
