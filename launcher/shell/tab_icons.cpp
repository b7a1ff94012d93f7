/*
 * Draws the tab icons as strokes on an ImGui draw list and wraps caller content in a bordered
 * panel. Icon shapes are given as offsets from a centre point, which the two small helpers shift
 * to screen coordinates. The panel is measured from the ImGui group around its content, so its
 * size is known only after the callback has run.
 */
#include "launcher/shell/tab_icons.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "launcher/shell/kit_context.hpp"
#include "launcher/shell/material.hpp"

namespace qz_launcher {

namespace {

constexpr float kPi = 3.14159265358979323846f;

void line(ImDrawList* d, float cx, float cy, ImVec2 a, ImVec2 b, ImU32 c, float w = 2) {
  d->AddLine(ImVec2(cx + a.x, cy + a.y), ImVec2(cx + b.x, cy + b.y), c, w);
}

// The offsets are copied into one contiguous array of absolute points, as AddPolyline takes a
// pointer and a count.
void poly(ImDrawList* d, float cx, float cy, std::initializer_list<ImVec2> pts, ImU32 c, bool closed, float w = 2) {
  std::vector<ImVec2> p;
  for (ImVec2 v : pts) p.emplace_back(cx + v.x, cy + v.y);
  d->AddPolyline(p.data(), int(p.size()), c, closed ? ImDrawFlags_Closed : ImDrawFlags_None, w);
}

}  // namespace

void paint_tab_icon(Tab tab, ImDrawList* d, ImU32 c, float x, float y) {
  switch (tab) {
    case Tab::RemoteConnection:
      d->AddRect(ImVec2(x - 12, y - 12), ImVec2(x + 12, y + 6), c, 2, ImDrawFlags_None, 2);
      line(d, x, y, {0, 6}, {0, 11}, c);
      line(d, x, y, {-6, 11}, {6, 11}, c);
      line(d, x, y, {-6, -6}, {6, -6}, c, 1.7f);
      poly(d, x, y, {{3.5f, -8.5f}, {6, -6}, {3.5f, -3.5f}}, c, false, 1.7f);
      line(d, x, y, {6, 0}, {-6, 0}, c, 1.7f);
      poly(d, x, y, {{-3.5f, -2.5f}, {-6, 0}, {-3.5f, 2.5f}}, c, false, 1.7f);
      break;
    case Tab::Computers:
      d->AddRect(ImVec2(x - 11.5f, y - 12), ImVec2(x + 11.5f, y + 4), c, 2, ImDrawFlags_None, 2);
      line(d, x, y, {0, 4}, {0, 10}, c);
      line(d, x, y, {-7, 10}, {7, 10}, c);
      break;
    case Tab::Account: {
      d->AddCircle(ImVec2(x, y - 5), 4.5f, c, 32, 2);
      std::vector<ImVec2> p;
      // Thirteen points run from pi to 2 pi. Screen y grows downwards, so the negative sines arch
      // up: from (x - 9.5, y + 11) over (x, y + 3) to (x + 9.5, y + 11).
      for (int k = 0; k <= 12; ++k) {
        const float t = kPi + k * kPi / 12;
        p.emplace_back(x + 9.5f * std::cos(t), y + 11 + 8 * std::sin(t));
      }
      d->AddPolyline(p.data(), int(p.size()), c, ImDrawFlags_None, 2);
      break;
    }
    case Tab::Security:
      poly(d, x, y, {{0, -11}, {9.5f, -7}, {9.5f, 1.5f}, {0, 11}, {-9.5f, 1.5f}, {-9.5f, -7}}, c, true);
      poly(d, x, y, {{-4.3f, -0.5f}, {-1, 3}, {4.8f, -3.8f}}, c, false);
      break;
    case Tab::Settings:
      d->AddCircle(ImVec2(x, y), 3.5f, c, 32, 2);
      d->AddCircle(ImVec2(x, y), 7.5f, c, 48, 2);
      for (int k = 0; k < 8; ++k) {
        const float a = k * kPi / 4;
        line(d, x, y, {8.6f * std::cos(a), 8.6f * std::sin(a)}, {11.3f * std::cos(a), 11.3f * std::sin(a)}, c, 2.8f);
      }
      break;
  }
}

void card(float p, const std::function<void()>& body) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The surface goes behind the content: its place in the list is taken first.
  draw->ChannelsSplit(2);
  // ImGui draw lists do not support nested splits, so the body must not call card again on this
  // window's list.
  draw->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The card may be as wide as the space at its left edge: texts wrap 18 points inside that.
  const float edge = start.x + std::max(36.0f, ImGui::GetContentRegionAvail().x);
  ImGui::BeginGroup();
  // ImGui adds the item spacing after the dummy: with a spacing of 8 it is 10 high and the body
  // starts 18 down.
  ImGui::Dummy(ImVec2(0, 18 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Indent(18);
  ImGui::PushTextWrapPos(kit::wrap_at_screen_x(edge - 18));
  {
    const kit::ContentRight inside(edge - 18);
    body();
  }
  ImGui::PopTextWrapPos();
  ImGui::Unindent(18);
  ImGui::EndGroup();
  kit::note_card_extent("card", ImGui::GetItemRectMax().x, edge - 18);
  // Read before the next Dummy, which replaces the group as ImGui's last item. The 36 keeps both
  // side margins when the body is empty.
  const ImVec2 end(std::max(ImGui::GetItemRectMax().x + 18, start.x + 36), ImGui::GetItemRectMax().y + 18);
  ImGui::Dummy(ImVec2(0, 18 - ImGui::GetStyle().ItemSpacing.y));
  draw->ChannelsSetCurrent(0);
  // Rounds to whole pixels: at p = 1.5, 10.3 points is 15.45 pixels, becomes 15, and returns as
  // 10.
  auto snap = [p](float v) { return std::round(v * p) / p; };
  material::Painter painter = material::Painter::of(draw, p);
  if (ImGui::GetStyle().Alpha > 0) {
    if (auto shape = material::flat_shape(painter, ImVec2(snap(start.x), snap(start.y)), ImVec2(snap(end.x), snap(end.y)),
                                          material::kWhite, material::Stroke{1, material::rgb(232, 232, 229)},
                                          material::kWhite, 12)) {
      shape->paint(draw);
    }
  }
  // Runs even when no surface was painted, since each split needs its merge; channel 0 is then
  // drawn before channel 1.
  draw->ChannelsMerge();
}

}  // namespace qz_launcher
