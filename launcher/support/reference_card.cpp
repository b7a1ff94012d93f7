#include "launcher/support/reference_card.hpp"

#include <algorithm>
#include <string>

#include "launcher/shell/fonts.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/shell/kit_context.hpp"
#include "launcher/shell/widgets.hpp"

namespace qz_launcher::support_view {

namespace {

constexpr float kSide = 18.0f;
constexpr float kHeaderEdge = 12.0f;
constexpr float kBand = 6.0f;

}  // namespace

CardScheme card_scheme(material::Colour accent) {
  if (accent == kGreenAccent) return {kGreenAccent, material::rgb(234, 244, 238)};
  if (accent == kPurpleAccent) return {kPurpleAccent, material::rgb(240, 236, 250)};
  return {kBlueAccent, material::rgb(237, 240, 255)};
}

ImVec2 support_reference_card(std::string_view title, material::Colour accent, const CardIcon& icon,
                              const std::function<void()>& body) {
  const CardScheme scheme = card_scheme(accent);
  ImGui::PushID(title.data(), title.data() + title.size());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = std::max(2 * kSide + 1, ImGui::GetContentRegionAvail().x);
  // The surface goes behind the content: a layer of its own under the content's, painted once
  // the card's height is known.
  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  layers.Split(draw, 2);
  layers.SetCurrentChannel(draw, 1);

  // Header.
  ImGui::SetCursorScreenPos(ImVec2(start.x + kSide, start.y + kHeaderEdge));
  ImGui::BeginGroup();
  if (icon) {
    const ImVec2 a = ImGui::GetCursorScreenPos();
    icon(draw, ImVec2(a.x + 10, a.y + 10), scheme.accent);
    ImGui::Dummy(ImVec2(20, 20));
    ImGui::SameLine(0, 8);
  }
  const std::string shown = i18n::text(title);
  fonts::note_text(shown);
  ImGui::PushFont(fonts::font(fonts::Family::Semibold, 14));
  ImGui::PushStyleColor(ImGuiCol_Text, im_colour(ui_icons::palette::kText));
  ImGui::TextUnformatted(shown.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::EndGroup();

  // Body.
  const float header_bottom = ImGui::GetItemRectMax().y + kHeaderEdge;
  ImGui::SetCursorScreenPos(ImVec2(start.x + kSide, header_bottom + kSide));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(kit::wrap_at_screen_x(start.x + width - kSide));
  ImGui::PushItemWidth(width - 2 * kSide);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 5));
  ImGui::Dummy(ImVec2(width - 2 * kSide, 0));
  if (body) {
    const kit::ContentRight inside(start.x + width - kSide);
    body();
  }
  ImGui::PopStyleVar();
  ImGui::PopItemWidth();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  kit::note_card_extent(title, ImGui::GetItemRectMax().x, start.x + width - kSide);
  const float taken = ImGui::GetItemRectMax().y + kSide - start.y;
  layers.SetCurrentChannel(draw, 0);
  const ImVec2 end(start.x + width, start.y + taken);
  const float scale = ImGui::GetIO().DisplayFramebufferScale.x > 0 ? ImGui::GetIO().DisplayFramebufferScale.x : 1.0f;
  if (auto surface = material::banded_shape(material::Painter::of(draw, scale), start, end, scheme.tint, kBand)) {
    surface->paint(draw);
  } else {
    draw->AddRectFilled(start, end, im_colour(scheme.tint), 12.0f);
  }
  layers.Merge(draw);
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + taken));
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::PopID();
  return start;
}

}  // namespace qz_launcher::support_view
