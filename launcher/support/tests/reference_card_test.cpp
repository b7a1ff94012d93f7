// The one card frame: its colour schemes, the body's place inside the card, and the height a
// card takes with an empty body.
#include <gtest/gtest.h>

#include "launcher/shell/harness.hpp"
#include "launcher/support/reference_card.hpp"

namespace {

namespace sv = qz_launcher::support_view;
using qz_launcher::material::rgb;

TEST(ReferenceCard, SchemesForTheAccents) {
  struct Case {
    const char* what;
    qz_launcher::material::Colour accent;
    sv::CardScheme want;
  };
  const std::vector<Case> cases = {
      {"green", rgb(2, 105, 62), {rgb(2, 105, 62), rgb(234, 244, 238)}},
      {"purple", rgb(109, 76, 214), {rgb(109, 76, 214), rgb(240, 236, 250)}},
      {"blue", rgb(56, 89, 249), {rgb(56, 89, 249), rgb(237, 240, 255)}},
      {"red is shown blue", rgb(255, 0, 0), {rgb(56, 89, 249), rgb(237, 240, 255)}},
  };
  for (const Case& c : cases) EXPECT_EQ(sv::card_scheme(c.accent), c.want) << c.what;
}

TEST(ReferenceCard, TheBodySits18UnitsInAndAnEmptyBodyKeepsItsMargins) {
  qz_launcher::kit::Harness h;
  ImVec2 card{}, body{}, after{}, below_empty{};
  float body_width = 0;
  for (int i = 0; i < 2; ++i) {
    h.frame([&] {
      card = sv::support_reference_card("Direct connection", sv::kGreenAccent, {}, [&] {
        body = ImGui::GetCursorScreenPos();
        body_width = ImGui::CalcItemWidth();
        ImGui::Dummy(ImVec2(10, 40));
      });
      after = ImGui::GetCursorScreenPos();
      const ImVec2 empty = sv::support_reference_card("not a catalogue key", rgb(255, 0, 0), {}, {});
      below_empty = ImVec2(ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y - empty.y);
    });
  }
  EXPECT_EQ(body.x, card.x + 18);
  EXPECT_GT(body.y, card.y + 18 + 12);
  EXPECT_GT(body_width, 0.0f);
  // The card ends 18 units below its body's last item.
  EXPECT_GE(after.y, body.y + 40 + 18);
  // Header (12 above and below a line) and body margins (18 above and below) even when empty.
  EXPECT_GE(below_empty.y, 12 + 12 + 18 + 18);
}

}  // namespace
