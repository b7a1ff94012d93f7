// A launcher opened the way its main opens it on a profile where someone has signed in: the
// consent receipt, the directory and the viewer credential are saved in this test program's own
// profile, and the account, its key and its profile come from the launcher's own start-up
// reading them, never set on the application by the test.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "launcher/shell/app.hpp"
#include "launcher/shell/first_run.hpp"
#include "stream/account_store.hpp"
#include "stream/configdir.hpp"
#include "stream/settings.hpp"

namespace qz_launcher_test {

// This program's profile as a launcher finds it after its welcome screen: the consent saved as
// the welcome screen saves it, and nothing else. The profile starts empty and is emptied again
// when this goes, so what one test saved leaves nothing for the next test of the same program.
struct ConsentedProfile {
  std::filesystem::path dir;
  ConsentedProfile() {
    const auto resolved = qz_stream::configdir::dir();
    if (!resolved) {
      ADD_FAILURE() << "this program has no profile of its own";
      return;
    }
    dir = *resolved;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    qz_launcher::first_run::State consent;
    consent.eula_checked = consent.privacy_checked = true;
    consent.start();
  }
  ~ConsentedProfile() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  ConsentedProfile(const ConsentedProfile&) = delete;
  ConsentedProfile& operator=(const ConsentedProfile&) = delete;
};

// The same after a sign-in: `directory` in the viewer settings (followed by `more_settings`,
// lines as the Settings page writes them) and `credential` as the saved viewer credential.
struct SignedInProfile : ConsentedProfile {
  explicit SignedInProfile(const std::string& directory, const std::string& credential = "viewer-cred",
                           const std::string& more_settings = "") {
    std::ofstream(qz_stream::settings::client_path()) << "signal = " << directory << "\n" << more_settings;
    (void)qz_stream::account::save_token_for(qz_stream::account::Role::Viewer, credential);
  }
};

// The directory's answer to the launcher's profile refresh, delivered on the profile channel as
// the real fetch delivers it: `profile` for the account the launcher follows when it asks (none:
// the refresh is asked for and never answered). `asked` counts the refreshes asked for.
inline void answer_profile_refresh(qz_launcher::App& app, std::optional<qz_signal::login::AccountProfile> profile,
                                   std::string credential = "viewer-cred", int* asked = nullptr) {
  app.effects.refresh_profile = [&app, profile = std::move(profile), credential = std::move(credential), asked] {
    if (asked) ++*asked;
    if (!profile || !app.account_key || app.profile_refreshing) return;
    qz_launcher::account_effects::ProfileUpdate u(std::nullopt, false, *app.account_key, app.profile_generation);
    u.profile = profile;
    u.credential = credential;
    app.profile_refreshing = true;
    (void)app.profile.tx.send(std::move(u));
  };
}

// The start-up main runs once its App exists: the paths of this program's profile, the consent
// read from it, then `begin_run`.
inline void start_as_main(qz_launcher::App& app) {
  app.client_settings_path = qz_stream::settings::client_path();
  app.host_settings_path = qz_stream::settings::host_path();
  app.first_run = qz_launcher::first_run::State::load();
  app.begin_run();
}

// Signs in as the launcher opens on a SignedInProfile: start_as_main, then background passes
// until the launcher follows the saved account and, when `with_profile`, holds its profile (the
// answer `answer_profile_refresh` gave); at most 10 s, and a failure says what the launcher had.
// With `support`, the whole of main's start-up runs (App::start_up), the support page on those
// services included.
inline ::testing::AssertionResult sign_in_as_the_launcher_opens(
    qz_launcher::App& app, bool with_profile = true,
    std::shared_ptr<qz_launcher::support_view::Services> support = nullptr) {
  if (support) {
    app.start_up(false, false, std::move(support));
  } else {
    start_as_main(app);
  }
  const auto signed_in = [&] { return app.account_key && (!with_profile || (app.profile_present && app.account_profile)); };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!signed_in() && std::chrono::steady_clock::now() < give_up) app.process_background();
  if (signed_in()) return ::testing::AssertionSuccess();
  std::ostringstream saw;
  saw << "the launcher did not sign in as it opened: consent " << (app.first_run.complete ? "complete" : "missing")
      << (app.first_run.error ? " (" + *app.first_run.error + ")" : std::string()) << ", account "
      << (app.account_key ? app.account_key->directory : std::string("none")) << ", profile "
      << (app.profile_present ? "present" : app.profile_refreshing ? "refreshing" : "absent") << ", store "
      << (app.credential_store_locked ? "busy" : "read") << ", notice '" << app.notice << "'";
  return ::testing::AssertionFailure() << saw.str();
}

// Background passes until no Personal Host operation is in flight and `running` holds for its
// child (30 s at most).
inline bool personal_host_settled(qz_launcher::App& app, bool running) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    app.process_background();
  } while ((app.personal_host_busy || app.personal_host_child.has_value() != running) &&
           std::chrono::steady_clock::now() < give_up);
  return !app.personal_host_busy && app.personal_host_child.has_value() == running;
}

}  // namespace qz_launcher_test
