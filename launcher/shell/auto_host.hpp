// The automatic host start: after start-up and after a company workspace list, the launcher may
// start a host on this computer by itself (the company host once the computer is registered,
// else the personal host), or first register the computer with the account's only company. It
// waits for what the choice depends on and gives up after 120 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "launcher/shell/results.hpp"
#include "stream/settings.hpp"

namespace qz_launcher::auto_host {

inline constexpr auto kGiveUp = std::chrono::seconds(120);
inline constexpr auto kProfileRetry = std::chrono::seconds(10);

enum Mode : std::uint8_t {
  Disabled = 0,      // automatic-team-host-disabled
  PersonalOnly = 1,  // auto-personal-host: only while not a registered company host
  CompanyOnly = 2,   // no key: the company host, with automatic registration
  Either = 3,        // auto-host: the company host when registered, else the personal host
};

struct Armed {
  std::optional<account_effects::AccountKey> account;  // whom it was armed for
  qz_base::Instant deadline;
  qz_base::Instant profile_retry_at;
  bool enrollment_started = false;
  // Armed while the credential store was held by another program: whom it is for is taken at
  // the next reading of the saved account, and the decision waits for it.
  bool pending = false;
  std::uint8_t mode = CompanyOnly;
  std::uint8_t profile_retries_left = 2;
};

Armed arm(std::optional<account_effects::AccountKey> account, std::uint8_t mode, qz_base::Instant now);

// The mode the viewer settings ("config") choose: the keys in the order disabled, auto-host,
// auto-personal-host; a record armed with mode 3 stays 3 under auto-personal-host.
std::uint8_t effective_mode(const qz_stream::settings::Conf& settings, const std::optional<Armed>& armed);

// The mode of a re-arming after a company workspace list (none: not re-armed by settings).
std::optional<std::uint8_t> rearm_mode(const qz_stream::settings::Conf& settings);

}  // namespace qz_launcher::auto_host
