// The Account page's form that connects this device to a company as a Team viewer: the
// enrollment address to review, the work e-mail and the device name, then the progress of the
// attempt (the confirmation link sent, a cancel under way) and its last outcome. The form keeps
// its typed texts in the attempt's state; the application runs what it asks for.
#pragma once

#include <optional>
#include <string>

#include "launcher/shell/frame.hpp"
#include "launcher/enrollment/team.hpp"
#include "launcher/shell/results.hpp"

namespace qz_launcher::account_view {

// The typed fields hold at most this many bytes: every address the e-mail check accepts, and a
// name of 128 UTF-16 units in any script.
inline constexpr std::size_t kTeamEmailBytes = 320;
inline constexpr std::size_t kTeamDeviceNameBytes = 512;

// Whether the page offers the form: a directory is configured and this device has no company
// access yet, or an attempt is still running. A saved company access that the last attempt
// brought keeps only its message.
bool team_enrollment_form_shown(bool directory_configured, bool company_credential,
                                const enrollment::TeamEnrollment& state);

// The line that shows the phase of a running attempt (a catalogue key); none while idle.
std::optional<std::string> team_enrollment_progress(const enrollment::TeamEnrollment& state);

// The card. `directory` is the configured directory address: its enrollment address is shown
// and handed back with a start, so that a start refuses when the directory changed since.
// Actions: StartTeamEnrollment (the reviewed address in `url`, the e-mail in `name`, the device
// name in `dial`), CancelTeamEnrollment, and RefreshAccount when this device already had access.
std::optional<Action> draw_team_enrollment(enrollment::TeamEnrollment& state, const std::optional<std::string>& directory);

}  // namespace qz_launcher::account_view
