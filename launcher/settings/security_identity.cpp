#include "launcher/settings/security_identity.hpp"

#include <imgui.h>

#include <algorithm>

#include "launcher/remote/computers_view.hpp"
#include "launcher/shell/widgets.hpp"

namespace qz_launcher::host_view {

void draw_security(const std::vector<qz_stream::launcher::Row>& rows) {
  view_title("Security", "The certificate each connection is pinned to — what decides it is the machine you think.");
  // The list scrolls inside the page's own scroll area: as tall as its cards, up to 420 points.
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float wanted = float(rows.size()) * (110 + 2 * spacing) + 8;
  ImGui::BeginChild("security", ImVec2(0, std::min(wanted, 420.0f)));
  for (const auto& row : rows) {
    ImGui::Dummy(ImVec2(0, 8 - spacing));
    ImGui::PushID(row.id.c_str());
    computers_view::identity_card(row);
    ImGui::PopID();
  }
  ImGui::EndChild();
}

}  // namespace qz_launcher::host_view
