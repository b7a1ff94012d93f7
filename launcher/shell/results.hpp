// The results that effect threads send back to the window thread, one channel each (sign-in,
// directory, Team, enrollment and host control): the background pass drains them in their
// order, drops the ones that belong to work started before the App moved on (an older
// generation or attempt, another account or workspace), and turns the rest into plain
// sentences.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "launcher/account/open_browser.hpp"
#include "launcher/host/personal_host.hpp"
#include "launcher/host/registration.hpp"
#include "launcher/shell/host_child.hpp"
#include "signal/login.hpp"

namespace qz_launcher {

namespace host_approval {
// The waiting approval requests of the local host as its status file lists them; handed back
// unchanged with a decision.
struct Snapshot {
  std::uint32_t pid = 0;
  std::string nonce;
  std::vector<std::string> request_ids;
};
}  // namespace host_approval
namespace viewer_launch {
// A host certificate waiting for the user's decision.
struct Unapproved {
  std::string address;
  std::string fingerprint;
  bool changed = false;  // the address presented a different certificate before
};
// The viewer children that exited since the last look: the company computers they showed
// (workspace id, host id; each once), and whether one of them failed (its status could not be
// read, or it exited with a status other than 0).
struct ReapedViewers {
  std::vector<std::pair<std::string, std::string>> team_exits;
  bool failed = false;
};
// One computer the directory lists.
struct DirectoryHost {
  std::string name;
  std::string address;
};
// Probes and list refreshes of the directory.
struct Update {
  struct Hosts {
    std::vector<DirectoryHost> hosts;
    std::uint64_t generation = 0;
  };
  struct ProbeFailed {
    std::string text;
    std::uint64_t generation = 0;
  };
  struct Untrusted {
    Unapproved target;
    std::uint64_t generation = 0;
  };
  std::variant<Hosts, ProbeFailed, Untrusted> update;
  bool direct_card = false;  // a probe of an address typed on the direct connection card
};
}  // namespace viewer_launch
namespace account_effects {
// What the sign-out clean-up worker could not do (one text each) and the sign-in generation it
// was started in.
struct SessionCleanup {
  std::vector<std::string> failures;
  std::uint64_t generation = 0;
};
// Whom a profile was fetched for: the directory and a 64-bit identity word.
struct AccountKey {
  std::string directory;
  std::uint64_t identity = 0;
  bool operator==(const AccountKey&) const = default;
};
struct ProfileUpdate {
  // None: the profile arrived; else why not.
  std::optional<std::string> failure;
  bool retryable = false;
  AccountKey account;
  std::uint64_t generation = 0;
  std::optional<qz_signal::login::AccountProfile> profile;
  // The directory refused the credential: only then may the credential that was used go.
  bool rejected = false;
  // The credential the fetch used, wiped when the update goes; never shown.
  std::string credential;
  ProfileUpdate() = default;
  ProfileUpdate(std::optional<std::string> failure, bool retryable, AccountKey account, std::uint64_t generation)
      : failure(std::move(failure)), retryable(retryable), account(std::move(account)), generation(generation) {}
  ProfileUpdate(ProfileUpdate&&) = default;
  ProfileUpdate& operator=(ProfileUpdate&&) = default;
  ProfileUpdate(const ProfileUpdate&) = delete;
  ProfileUpdate& operator=(const ProfileUpdate&) = delete;
  ~ProfileUpdate() { qz_base::wipe(credential); }
};
// Why a Team refresh failed: kind 0 is a passing directory error (the only one retried); 1 to 3
// are not cured by trying again (2: the saved company credential was rejected).
struct TeamRefreshFailure {
  std::uint8_t kind = 0;
  std::string text;
  // The kind of a failed refresh's error (logged unless the account must first be linked).
  static TeamRefreshFailure from_error(const qz_base::Error& error);
};
// One computer of a company workspace as the Team directory lists it.
struct TeamHost {
  enum class Status : std::uint8_t { Online, Offline, Busy, Full, UpdateRequired };
  std::string id;
  std::string name;
  std::optional<std::string> public_id;
  bool control = false;  // the permission: control, else view only
  Status status = Status::Offline;
  std::optional<std::uint32_t> active_count;
  std::optional<std::uint32_t> max_clients;
  std::optional<bool> can_join;
  std::optional<std::string> unavailable_reason;
  std::optional<std::string> operating_system;
  bool guest = false;                           // guest access, which ends at `access_expires_at`
  std::optional<std::int64_t> access_expires_at;  // Unix milliseconds
};
// One company workspace of the Team directory.
struct TeamWorkspace {
  std::string id;
  std::string name;
  bool guest = false;
  std::optional<std::int64_t> access_expires_at;  // a guest's: Unix milliseconds
};
// Whether the account's teams hold the workspace `id`.
inline bool has_team(const std::vector<qz_signal::login::AccountTeam>& teams, const std::string& id) {
  for (const auto& t : teams) {
    if (t.id == id) return true;
  }
  return false;
}
struct TeamUpdate {
  struct NoWorkspace {};
  struct WorkspaceList {
    std::vector<TeamWorkspace> workspaces;
    std::optional<std::string> identity;  // who the directory says is signed in
    std::vector<qz_signal::login::AccountTeam> teams;  // the account's teams, with the user's role
  };
  struct Workspaces {
    std::optional<std::string> selected_at_start;
    std::variant<NoWorkspace, WorkspaceList, TeamRefreshFailure> outcome;
    std::uint64_t generation = 0;
  };
  struct Hosts {
    std::string workspace;
    std::optional<std::string> selected_at_start;
    std::variant<std::vector<TeamHost>, TeamRefreshFailure> outcome;
    std::uint64_t generation = 0;
  };
  std::variant<Workspaces, Hosts> update;
};
}  // namespace account_effects
namespace enrollment {
// The saved company host registration as the last check found it.
enum class CompanyHostRegistration : std::uint8_t { None, Checking, NotRegistered, Accepted, Unknown, Rejected };
struct TeamEnrollmentUpdate {
  enum class Kind : std::uint8_t { LinkSent, Finished } kind = Kind::Finished;
  // How a finished enrollment ended: 0 to 9 the reasons it did not, 10 connected, 11 nothing to
  // report (it was stopped on purpose).
  std::uint8_t outcome = 0;
  std::uint64_t attempt = 0;
};
// The viewer's company enrollment as the account page shows it.
struct TeamEnrollment {
  // What the form's fields hold as typed; a start sends the e-mail address trimmed.
  std::string email;
  std::string device_name;
  std::optional<std::string> message;
  std::uint64_t attempt = 0;
  // 0 idle, 1 sending, 2 confirmation link sent, 3 cancelling (the cancel took effect),
  // 4 finishing (the cancel came after the result was published, which arrives anyway)
  std::uint8_t state = 0;
  bool already_enrolled = false;
};
struct CompanyHostRegistrationUpdate {
  std::variant<CompanyHostRegistration, std::string> outcome;  // the state found, or why the check failed
  std::uint64_t generation = 0;
  // The check behind an Accepted (its fingerprint) or Rejected state (what a reset removes).
  std::optional<qz_stream::team_host::CheckedRegistration> checked;
};
// What a company host enrollment's worker reports: the approval code and page of the
// device-code method (once), and the end of the attempt with its outcome (0 to 17 the classes of
// a failure, 18 registered).
struct CompanyHostEnrollmentUpdate {
  enum class Kind : std::uint8_t { Instructions, Finished } kind = Kind::Finished;
  std::string code;
  std::string verification_url;
  std::string host_fingerprint;  // empty when the enrollment reported none
  std::int64_t expires_at = 0;   // Unix milliseconds
  std::uint8_t outcome = 0;
  std::uint64_t generation = 0;
};
}  // namespace enrollment
namespace host_effects {
using qz_stream::team_host::ManagedHostChild;
// What a personal host registration gave back: the device's id for the page, and the
// registration that the frame loop saves (none only in tests of the shell).
struct Registration {
  std::optional<std::string> device_id;
  std::shared_ptr<const qz_stream::personal_host::Registration> saved;
};
struct PersonalHostUpdate {
  struct Started {
    account_effects::AccountKey account;
    std::variant<ManagedHostChild, std::string> outcome;  // the host, or why it did not start
    std::uint64_t attempt = 0;
    std::optional<std::string> device_id;  // the started host's, as the directory knows it
  };
  struct Stopped {
    std::optional<ManagedHostChild> still_running;
    std::uint64_t attempt = 0;
  };
  struct Registered {
    account_effects::AccountKey account;
    std::variant<Registration, std::string> outcome;
    std::uint64_t attempt = 0;
  };
  std::variant<Started, Stopped, Registered> update;
};
struct ManagedHostUpdate {
  struct Stopped {
    std::uint64_t attempt = 0;
  };
  struct StillRestoring {
    ManagedHostChild child;
    std::uint64_t attempt = 0;
  };
  struct StopUnconfirmed {
    ManagedHostChild child;
    std::uint64_t attempt = 0;
  };
  struct ServiceOwned {
    std::uint64_t attempt = 0;
  };
  struct StartFailure {
    bool other = false;  // false: another host already holds the capture
  };
  struct Started {
    std::variant<ManagedHostChild, StartFailure> outcome;
    std::uint64_t attempt = 0;
  };
  std::variant<Stopped, StillRestoring, StopUnconfirmed, ServiceOwned, Started> update;
};
}  // namespace host_effects

}  // namespace qz_launcher
