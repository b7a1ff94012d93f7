// The colours the tools' toolbar and their panels share.
#pragma once

#include <imgui.h>

namespace qz_client::linux::tools_palette {

inline constexpr ImU32 kAccent = IM_COL32(31, 107, 245, 255);
inline constexpr ImU32 kText = IM_COL32(41, 46, 56, 255);
inline constexpr ImU32 kMuted = IM_COL32(107, 115, 133, 255);
inline constexpr ImU32 kSeparator = IM_COL32(227, 230, 235, 255);
inline constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);

}  // namespace qz_client::linux::tools_palette
