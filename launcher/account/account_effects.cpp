/*
 * Finds the signed-in account from the viewer settings and the credential store, removes its saved
 * access at sign-out, and runs account work on threads that are joined before their owner goes.
 * The settings become an argument list, the list a directory, and a hosted directory with a viewer
 * credential an AccountCredentials; a missing step gives none. The profile fetch copies such an
 * account into its thread and sends one ProfileUpdate holding either the profile or the failure.
 */
#include "launcher/account/account_effects.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "signal/login.hpp"
#include "signal/transport.hpp"
#include "stream/account.hpp"
#include "stream/account_store.hpp"
#include "stream/settings.hpp"

namespace qz_launcher::account_effects {
namespace {

// Call only inside a catch handler: std::current_exception() is empty elsewhere, and the text
// would be just "unknown error".
std::string chain_of_current() {
  const auto error = qz_base::to_error(std::current_exception());
  return error ? error->chain() : std::string("unknown error");
}

}  // namespace

std::optional<ConfiguredDirectory> signal_config_from(const std::vector<std::string>& args) {
  std::optional<std::string> address;
  std::optional<std::string> fingerprint;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string>* slot = args[i] == "--signal" ? &address : args[i] == "--signal-fp" ? &fingerprint : nullptr;
    if (slot == nullptr) continue;
    // The value is consumed with its option, so it is not itself read as an option. {"--signal",
    // "a", "--signal", "b"} gives b, while {"--signal", "a", "--signal"} reaches the reset and
    // ends with no directory.
    if (i + 1 < args.size()) {
      *slot = args[++i];
    } else {
      slot->reset();
    }
  }
  if (!address) return std::nullopt;
  // Without a pinned fingerprint only the hosted directory is trusted to name an account.
  if (!fingerprint && !qz_signal::transport::is_hosted(*address)) return std::nullopt;
  return ConfiguredDirectory{std::move(*address), std::move(fingerprint)};
}

std::optional<ConfiguredDirectory> signal_config(const std::filesystem::path& client_settings) {
  // The settings file in the viewer's argument form: "--key" and its value when there is one.
  std::vector<std::string> args;
  const auto conf = qz_stream::settings::Conf::load(client_settings);
  for (const auto& line : conf.lines()) {
    const auto* entry = line.entry();
    if (entry == nullptr || entry->key.empty()) continue;
    args.push_back("--" + entry->key);
    if (!entry->value.empty()) args.push_back(entry->value);
  }
  return signal_config_from(args);
}

std::uint64_t credential_hash(std::string_view credential) {
  // 64-bit FNV-1a: fixed across runs, and only ever compared inside this process.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Reading the bytes as unsigned char keeps values above 127 from being sign-extended into the
  // high bits. The multiplication wraps modulo 2^64, as the hash requires, and an empty credential
  // returns the starting value.
  for (const unsigned char c : credential) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Members are initialised in the order the struct declares them, so the hash is taken before cred
// is moved away. Declaring credential ahead of credential_hash would hash a moved-from string.
AccountCredentials::AccountCredentials(std::string dir, std::string cred)
    : directory(std::move(dir)), credential_hash(account_effects::credential_hash(cred)), credential(std::move(cred)) {}

AccountCredentials::~AccountCredentials() { qz_base::wipe(credential); }

std::optional<AccountCredentials> strict_account_credentials(const std::filesystem::path& client_settings) {
  auto configured = signal_config(client_settings);
  // A self-hosted directory has no accounts.
  if (!configured || !qz_signal::transport::is_hosted(configured->address)) return std::nullopt;
  auto credential = qz_stream::account::strict_token_for(qz_stream::account::Role::Viewer);
  if (!credential) return std::nullopt;
  AccountCredentials out(std::move(configured->address), std::move(*credential));
  // The optional still holds a string after the move; this wipes what may be left in it.
  qz_base::wipe(credential);
  return out;
}

// A caller here cannot tell a busy credential store from a signed-out account; one that has to
// retry uses the strict form.
std::optional<AccountCredentials> account_credentials(const std::filesystem::path& client_settings) {
  try {
    return strict_account_credentials(client_settings);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RemovalOutcome forget_local_credentials(const std::function<void()>& forget_team_registration) {
  RemovalOutcome out;
  try {
    forget_team_registration();
  } catch (const std::exception&) {
    out.team_failure = chain_of_current();
  }
  try {
    qz_stream::account::forget_token_for(qz_stream::account::Role::Viewer);
  } catch (const std::exception&) {
    out.personal_failure = chain_of_current();
  }
  return out;
}

// With both failures the parts read "Company: x; Personal: y"; with one, the separator is left
// out.
std::optional<std::string> sign_out_removal_notice(const RemovalOutcome& outcome) {
  std::string parts;
  if (outcome.team_failure) parts = "Company: " + *outcome.team_failure;
  if (outcome.personal_failure) {
    if (!parts.empty()) parts += "; ";
    parts += "Personal: " + *outcome.personal_failure;
  }
  if (parts.empty()) return std::nullopt;
  return "Sign-out incomplete. Saved access could not be removed; retry sign-out before starting a new session: " + parts;
}

// Waits for each running body, since destroying a joinable std::thread ends the process.
ProfileFetches::~ProfileFetches() {
  for (auto& fetch : fetches_) fetch.thread.join();
}

void ProfileFetches::join_finished() {
  for (std::size_t i = 0; i < fetches_.size();) {
    if (fetches_[i].done->load(std::memory_order_acquire)) {
      fetches_[i].thread.join();
      // The last entry fills the gap and i stays, so the moved entry is looked at next. The join
      // must come first: assigning over a joinable thread ends the process.
      fetches_[i] = std::move(fetches_.back());
      fetches_.pop_back();
    } else {
      ++i;
    }
  }
}

// The body must handle its own exceptions, because one that escapes a thread ends the process. The
// done flag is shared, so it stays valid while the Fetch holding it moves within the vector.
void ProfileFetches::run(std::function<void()> body) {
  join_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done]() mutable {
    body();
    // What the body held (a sender, a credential) goes before the thread counts as finished.
    body = nullptr;
    done->store(true, std::memory_order_release);
  });
  fetches_.push_back(Fetch{std::move(thread), std::move(done)});
}

void ProfileFetches::start(qz_base::UnboundedSender<ProfileUpdate> tx, const AccountCredentials& account,
                           std::uint64_t generation) {
  run([tx = std::move(tx), account, generation]() mutable {
    ProfileUpdate update;
    update.account = account.key();
    update.generation = generation;
    update.credential = account.credential;
    try {
      // The request runs on a blocking task of a runtime of the worker's own.
      auto runtime = qz_base::Runtime::multi_thread({.name = "qz-profile", .workers = 1});
      update.profile = runtime.block_on(qz_signal::login::fetch_account_profile(account.directory, account.credential));
    } catch (const std::exception& e) {
      // Only a rejected authentication is marked as not worth retrying; a failed connection, for
      // example, leaves retryable true.
      update.rejected = qz_signal::login::account_authentication_rejected(e);
      update.failure = chain_of_current();
      update.retryable = !update.rejected;
    }
    // The launcher may have gone meanwhile; its receiver then refuses the send.
    (void)tx.send(std::move(update));
  });
}

}  // namespace qz_launcher::account_effects
