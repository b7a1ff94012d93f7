// The results that effect threads send back to the window thread, one channel each. The work
// that produces them (sign-in, directory, Team, enrollment and host control) is not built into
// this launcher yet: the background pass drains them in their order, drops the ones that belong
// to work started before the App moved on (an older generation or attempt, another account or
// workspace), and turns the rest into plain sentences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qz_launcher {

namespace viewer_launch {
struct Update {};  // qz_stream::launcher::Update: probes and list refreshes
}  // namespace viewer_launch
namespace account_effects {
struct SessionCleanup {};
// Whom a profile was fetched for: the directory and a 64-bit identity word.
struct AccountKey {
  std::string directory;
  std::uint64_t identity = 0;
  bool operator==(const AccountKey&) const = default;
};
struct ProfileUpdate {
  // None: the profile arrived; else why not (the profile itself is read by the account pages).
  std::optional<std::string> failure;
  bool retryable = false;
  AccountKey account;
  std::uint64_t generation = 0;
};
struct TeamUpdate {
  struct Workspaces {
    std::optional<std::string> selected_at_start;
    std::optional<std::string> failure;
    std::uint64_t generation = 0;
  };
  struct Hosts {
    std::string workspace;
    std::optional<std::string> selected_at_start;
    std::optional<std::string> failure;
    std::uint64_t generation = 0;
  };
  std::variant<Workspaces, Hosts> update;
};
struct BrowserOpenUpdate {};
}  // namespace account_effects
namespace enrollment {
struct TeamEnrollmentUpdate {};
struct CompanyHostRegistrationUpdate {};
struct CompanyHostEnrollmentUpdate {};
}  // namespace enrollment
namespace host_effects {
struct ManagedHostUpdate {};
struct PersonalHostUpdate {
  enum class Kind : std::uint8_t { Started, Stopped, Registered } kind = Kind::Started;
  std::optional<std::string> error;
  std::uint64_t attempt = 0;
};
}  // namespace host_effects

}  // namespace qz_launcher
