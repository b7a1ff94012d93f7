// What the host card says for a page state: the ID row, the password label and row, the refresh
// control's hover text and the notice in the user's language; and where the two cards go. The
// drawing shows these texts as they are chosen here, so the rules are tested without a frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/support/page_state.hpp"

namespace qz_launcher::support_view {

// At this width and more the host and viewer cards stand side by side; below it they stack.
inline constexpr float kTwoColumnWidth = 740.0f;
inline bool two_columns(float available_width) { return available_width >= kTwoColumnWidth; }

// "123 456 789 012" for a 12-digit ID; any other text unchanged.
std::string grouped_id(std::string_view id);

// The grey line shown in place of an unknown ID (a catalogue key).
std::string_view id_row_text(const State& s);

// A retained session with a new password waiting: the label says it is for the next connection.
bool password_for_next(const State& s);
std::string_view password_label(const State& s);
// Whether the password may be shown and copied: the next connection's, or the current window's
// while it is ready, unexpired and nobody is connected.
bool password_usable(const State& s, std::uint64_t now_ms);
// The password row: the password (or ten bullets while masked) when usable, else the state in
// words (a catalogue key).
std::string password_row_text(const State& s, std::uint64_t now_ms);

std::string_view refresh_hover(const State& s);
bool refresh_enabled(const State& s);

// A notice in the user's language; the two diagnostic texts carry values after their fixed
// part, which is translated on its own.
std::string support_notice(std::string_view notice);

// The account mode the application computes each frame.
enum class AccountMode : std::uint8_t { SignedIn, SignedOut, Busy };
// The page's first step each frame: signed out stops every viewer and clears what was typed.
void apply_account_mode(State& s, AccountMode mode);

}  // namespace qz_launcher::support_view
