// The navigation tabs, their line icons and the card container of the launcher window.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>

namespace qz_launcher {

enum class Tab : std::uint8_t { RemoteConnection = 0, Computers = 1, Account = 2, Security = 3, Settings = 4 };

// Strokes the tab's icon centred on (x, y) in `colour`; nothing is filled, nothing snapped.
void paint_tab_icon(Tab tab, ImDrawList* draw, ImU32 colour, float x, float y);

// A card: `body` laid out with an 18-point margin on a white surface with a 1-point E8E8E5
// outline and corners of 12, painted behind the body although built after it.
void card(float pixels_per_point, const std::function<void()>& body);

}  // namespace qz_launcher
