// Which account the launcher works for, how a sign-out removes its saved access, and the
// profile fetch that runs on a worker thread.
//
// The account is decided from two local sources: the directory named in the viewer settings and
// the viewer credential in the profile directory. Neither is cached here: every call reads them,
// and the credential reads take the credential store's never-waiting lock, so callers that run
// every frame must keep to a low rate (another program's save fails "credential store is busy"
// while the launcher holds that lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "launcher/shell/results.hpp"

namespace qz_launcher::account_effects {

// The directory the viewer settings name and its pinned certificate fingerprint.
struct ConfiguredDirectory {
  std::string address;
  std::optional<std::string> fingerprint;
  bool operator==(const ConfiguredDirectory&) const = default;
};

// The directory named by "--signal"/"--signal-fp" in the viewer's argument form: a later option
// replaces an earlier one, an option with no value after it clears it. A self-hosted directory
// without a fingerprint counts as none.
std::optional<ConfiguredDirectory> signal_config_from(const std::vector<std::string>& args);
// The same for the viewer settings file at `client_settings` (an unreadable file names nothing).
std::optional<ConfiguredDirectory> signal_config(const std::filesystem::path& client_settings);

// A fixed 64-bit hash of the credential's bytes, telling accounts apart inside this process
// only: it is never stored or sent.
std::uint64_t credential_hash(std::string_view credential);

// The signed-in account of the hosted directory. The credential is wiped when this goes.
struct AccountCredentials {
  std::string directory;
  std::uint64_t credential_hash = 0;
  std::string credential;
  AccountCredentials() = default;
  AccountCredentials(std::string directory, std::string credential);
  AccountCredentials(const AccountCredentials&) = default;
  AccountCredentials(AccountCredentials&&) = default;
  AccountCredentials& operator=(const AccountCredentials&) = default;
  AccountCredentials& operator=(AccountCredentials&&) = default;
  ~AccountCredentials();
  AccountKey key() const { return AccountKey{directory, credential_hash}; }
};

// None without a hosted directory or a viewer credential; the credential store's errors (a busy
// lock among them) are thrown unchanged so that a caller can try again later.
std::optional<AccountCredentials> strict_account_credentials(const std::filesystem::path& client_settings);
// The same with every error read as none.
std::optional<AccountCredentials> account_credentials(const std::filesystem::path& client_settings);

// What a sign-out could not remove: the company registration's error chain, the personal
// credential's.
struct RemovalOutcome {
  std::optional<std::string> team_failure;
  std::optional<std::string> personal_failure;
};

// Removes the saved company (Team) viewer registration through `forget_team_registration`
// (which throws why it could not), then signs the viewer role out of the credential store. The
// second step runs even when the first failed.
RemovalOutcome forget_local_credentials(const std::function<void()>& forget_team_registration);

// The notice that keeps new sessions refused until a sign-out removes everything; none when
// both removals succeeded.
std::optional<std::string> sign_out_removal_notice(const RemovalOutcome& outcome);

// The profile fetches' threads. Each fetch runs on a thread of its own so the window never waits
// on the directory, but none outlives its owner: the TLS library's per-thread state would still be
// in use when the program tears it down. Finished threads are joined when the next fetch starts,
// the rest when this goes (a fetch is bounded by its transfer time-outs).
class ProfileFetches {
 public:
  ProfileFetches() = default;
  ProfileFetches(const ProfileFetches&) = delete;
  ProfileFetches& operator=(const ProfileFetches&) = delete;
  ~ProfileFetches();

  // Fetches the account profile and sends one ProfileUpdate for `account` at `generation`; a
  // rejected authentication is told apart from every other failure.
  void start(qz_base::UnboundedSender<ProfileUpdate> tx, const AccountCredentials& account, std::uint64_t generation);
  // Any other effect of the account (the company refreshes), under the same rule.
  void run(std::function<void()> body);

 private:
  struct Fetch {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void join_finished();
  std::vector<Fetch> fetches_;
};

}  // namespace qz_launcher::account_effects
