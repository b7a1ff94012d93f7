// Connecting this device to a company as a Team viewer by e-mail confirmation: the checks made
// before anything is sent, and the worker that runs one attempt. The window thread keeps the
// attempt's state (its number and phase); the worker owns copies of its inputs, shares only the
// cancellation handle and answers on the Team enrollment channel, where an update of any other
// attempt is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "launcher/enrollment/outcome.hpp"
#include "launcher/shell/results.hpp"
#include "stream/enrollment/driver.hpp"

namespace qz_launcher::enrollment {

// The enrollment attempt's phases as the window thread keeps them.
enum TeamEnrollmentPhase : std::uint8_t { Idle = 0, Sending = 1, LinkSent = 2, Cancelling = 3, Finishing = 4 };

// What an accepted start hands the worker.
struct TeamEnrollmentStart {
  std::string authority;  // the reviewed enrollment address
  std::string email;      // trimmed
  std::string device_name;
  std::filesystem::path config_dir;
};

// The checks of a start, in order: the reviewed address must equal the one the configured
// directory gives now, byte for byte; the device name must be valid as typed; the trimmed
// e-mail address must be valid; the profile directory must exist. The accepted start, or the
// sentence of the first refusal.
std::variant<TeamEnrollmentStart, std::string> check_team_enrollment_start(
    const std::optional<std::string>& directory, std::string_view reviewed_authority, std::string_view email,
    std::string_view device_name, const std::optional<std::filesystem::path>& config_dir);

// One attempt, on the calling thread with a runtime of its own: the e-mail enrollment, LinkSent
// once the confirmation link was requested, then Finished with the outcome (10, or the class of
// the failure). A send to a window side that is gone is ignored.
void run_team_enrollment(TeamEnrollmentStart start, qz_stream::team_enrollment::EnrollmentCancellation cancellation,
                         std::uint64_t attempt, qz_base::UnboundedSender<TeamEnrollmentUpdate> tx,
                         qz_stream::team_enrollment::EnrollmentEnvironment env = {});

}  // namespace qz_launcher::enrollment
