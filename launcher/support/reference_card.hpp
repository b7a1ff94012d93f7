// The launcher's one card frame: a tinted banded surface, a header with an optional icon and
// the title, and a body the caller draws. Every informational block of the pages uses it.
#pragma once

#include <imgui.h>

#include <functional>
#include <string_view>

#include "launcher/shell/material.hpp"

namespace qz_launcher::support_view {

struct CardScheme {
  material::Colour accent;
  material::Colour tint;
  friend bool operator==(const CardScheme&, const CardScheme&) = default;
};

inline constexpr material::Colour kBlueAccent = material::rgb(56, 89, 249);
inline constexpr material::Colour kGreenAccent = material::rgb(2, 105, 62);
inline constexpr material::Colour kPurpleAccent = material::rgb(109, 76, 214);

// A colour as the draw list takes it.
inline ImU32 im_colour(material::Colour c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Green and purple keep their schemes; any other accent is shown in the blue one.
CardScheme card_scheme(material::Colour accent);

// Paints a small line icon of `colour` centred at a point.
using CardIcon = std::function<void(ImDrawList* draw, ImVec2 centre, material::Colour colour)>;

// One card at the cursor, as wide as the space there; `body` runs in the body area (18 units
// in from each side) with the items 5 units apart. Returns the card's top-left corner.
ImVec2 support_reference_card(std::string_view title, material::Colour accent, const CardIcon& icon,
                              const std::function<void()>& body);

}  // namespace qz_launcher::support_view
