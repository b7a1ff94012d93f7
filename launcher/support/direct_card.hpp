// The "Direct connection" card's rules apart from drawing: the address it composes from what
// was typed, and which layout its width takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qz_launcher::support_view {

// At this width and more the captions, fields and button share rows; below it they stack.
inline constexpr float kDirectWideWidth = 620.0f;
inline bool direct_wide_layout(float available_width) { return available_width >= kDirectWideWidth; }

// The address to probe: the trimmed host as typed when it holds a colon (its own port, or an
// IPv6 literal), else the trimmed host with ":" and the trimmed port when one was typed; none
// for a blank host. Nothing more is checked here: the probe's own check reports a bad form.
std::optional<std::string> compose_direct_address(std::string_view host, std::string_view port);

}  // namespace qz_launcher::support_view
