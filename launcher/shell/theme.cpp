/*
 * Resets an ImGui style to the toolkit's stock light colours, then overwrites chosen colour slots
 * and the spacing, border and rounding values, so slots not assigned here keep their stock light
 * colour.
 */
#include "launcher/shell/theme.hpp"

namespace qz_launcher::theme {

namespace {

// Gives the 0 to 1 floats that style colours use, where the header's rgb packs bytes: 0x3859F9
// becomes 56/255, 89/255, 249/255, about 0.22, 0.35, 0.98.
ImVec4 v(std::uint32_t hex, float alpha = 1.0f) {
  return ImVec4(((hex >> 16) & 255) / 255.0f, ((hex >> 8) & 255) / 255.0f, (hex & 255) / 255.0f, alpha);
}

}  // namespace

void apply(ImGuiStyle& style) {
  // Must come first, since it rewrites the colour table and would undo the assignments below.
  ImGui::StyleColorsLight(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = v(0x171717);
  c[ImGuiCol_TextDisabled] = v(0x72726F);
  c[ImGuiCol_WindowBg] = c[ImGuiCol_ChildBg] = v(0xFFFFFF);
  c[ImGuiCol_PopupBg] = v(0xFFFFFF);
  c[ImGuiCol_Border] = v(0xE8E8E5);
  c[ImGuiCol_BorderShadow] = ImVec4(1 / 255.0f, 1 / 255.0f, 1 / 255.0f, 16 / 255.0f);
  // Inputs and widgets: white at rest, the blue tint when hovered, pressed or open.
  c[ImGuiCol_FrameBg] = v(0xFFFFFF);
  c[ImGuiCol_FrameBgHovered] = v(0xEDF0FF);
  c[ImGuiCol_FrameBgActive] = v(0xEDF0FF);
  c[ImGuiCol_Button] = v(0xFFFFFF);
  c[ImGuiCol_ButtonHovered] = v(0xEDF0FF);
  c[ImGuiCol_ButtonActive] = v(0xEDF0FF);
  c[ImGuiCol_Header] = v(0xEDF0FF);
  c[ImGuiCol_HeaderHovered] = v(0xEDF0FF);
  c[ImGuiCol_HeaderActive] = v(0xEDF0FF);
  c[ImGuiCol_TextSelectedBg] = v(0xEDF0FF);
  c[ImGuiCol_CheckMark] = v(0x3859F9);
  c[ImGuiCol_SliderGrab] = v(0x3859F9);
  c[ImGuiCol_SliderGrabActive] = v(0x3859F9);
  c[ImGuiCol_NavHighlight] = v(0x3859F9);
  c[ImGuiCol_Separator] = v(0xE8E8E5);
  c[ImGuiCol_ScrollbarBg] = v(0xFFFFFF, 0.0f);
  c[ImGuiCol_MenuBarBg] = v(0xFFFFFF);
  c[ImGuiCol_TitleBg] = c[ImGuiCol_TitleBgActive] = c[ImGuiCol_TitleBgCollapsed] = v(0xFFFFFF);
  style.ItemSpacing = ImVec2(10, 10);
  style.FramePadding = ImVec2(14, 8);
  style.WindowPadding = ImVec2(0, 0);
  style.WindowBorderSize = 0;
  style.WindowRounding = 0;
  style.ScrollbarRounding = 0;
  // Widgets at rest are white on a white window, so this border is what outlines them.
  style.FrameBorderSize = 1;
}

}  // namespace qz_launcher::theme
