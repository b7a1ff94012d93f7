// The Personal Host's start, stop and registration as the launcher asks for them: each checks
// what it can on the frame loop, then leaves the slow part to a worker of its own that reports
// once, with the operation number it was given (a later operation or an account change makes
// the report stale).
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "launcher/account/account_effects.hpp"
#include "launcher/host/personal_host.hpp"
#include "launcher/host/personal_start.hpp"
#include "launcher/shell/app.hpp"
#include "stream/account.hpp"
#include "stream/account_store.hpp"
#include "stream/hostconf.hpp"
#include "stream/managed/policy.hpp"

namespace qz_launcher {

using host_effects::PersonalHostUpdate;
namespace ph = qz_stream::personal_host;

namespace {

std::string chain_of(const std::exception& e) {
  if (const auto* error = dynamic_cast<const qz_base::Error*>(&e)) return error->chain();
  return e.what();
}

// A busy store at the sign-in's read is another reader's moment too (see saved_host_credential).
std::optional<account_effects::AccountCredentials> credentials_or_none(const std::filesystem::path& settings) {
  try {
    return qz_stream::account::asking_again_while_busy(
        [&] { return account_effects::strict_account_credentials(settings); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

namespace host_effects {

qz_stream::team_host::ManagedHostChild start_personal_host_body(const PersonalStart& in, std::string* device_id) {
  const auto binding = ph::viewer_binding(in.directory, in.address, in.credentials.credential);
  const auto saved = ph::saved_host_credential();
  if (!saved) qz_base::fail("Personal Host is not registered");
  const auto identity = in.directory.identity(in.address, *saved);
  if (identity.kind == qz_signal::login::CredentialKind::Viewer || identity.org_id != binding.viewer_org_id) {
    qz_base::fail("the saved Personal Host belongs to another account");
  }
  if (device_id) *device_id = identity.id;
  // The account and the registration once more, right before the host is started with them.
  const auto now_signed_in = credentials_or_none(in.client_settings);
  if (!now_signed_in || now_signed_in->key() != in.credentials.key()) {
    qz_base::fail("the signed-in account changed before Personal Host startup");
  }
  if (ph::saved_host_credential() != saved) {
    qz_base::fail("the Host registration changed before Personal Host startup");
  }
  qz_stream::hostconf::save_personal_start(in.name, in.address, in.fingerprint.value_or(""));
  const auto args = qz_stream::hostconf::as_args();
  const auto signal = std::find(args.begin(), args.end(), "--signal");
  if (signal == args.end() || std::next(signal) == args.end() || *std::next(signal) != in.address) {
    qz_base::fail("the saved Host directory changed before startup");
  }
  return in.launch(args);
}

}  // namespace host_effects

void App::start_personal_host() {
  if (personal_host_busy || personal_host_child) return;
  if (!host_token_present) {
    personal_host_status = "Auto-start needs an existing Personal Host registration for this account.";
    return;
  }
  auto credentials = credentials_or_none(client_settings_path);
  if (!credentials) {
    personal_host_status = "Sign in again before starting Personal Host.";
    return;
  }
  const auto directory = account_effects::signal_config(client_settings_path);
  if (!directory) {
    personal_host_status = "Configure the hosted directory before starting.";
    return;
  }
  try {
    if (qz_stream::managed_session::load_host_policy()) {
      personal_host_status = "A company Host policy is installed, so Personal hosting is unavailable.";
      return;
    }
  } catch (const std::exception& e) {
    personal_host_status = "Could not verify whether a company Host policy is installed: " + chain_of(e);
    return;
  }
  host_effects::PersonalStart start{effects.personal_directory, directory->address,        directory->fingerprint,
                                    std::move(*credentials),    effects.default_device_name(), client_settings_path,
                                    effects.launch_personal_host};
  const std::uint64_t attempt = ++personal_host_attempt;
  personal_host_busy = true;
  personal_host_stopping = false;
  personal_host_status = "Starting Personal Host\u2026";
  try {
    qz_base::Thread("qz-personal-start", [start = std::move(start), tx = personal_host.tx, attempt]() mutable {
      PersonalHostUpdate::Started report{start.credentials.key(), std::string(), attempt};
      try {
        std::string device;
        report.outcome = host_effects::start_personal_host_body(start, &device);
        report.device_id = std::move(device);
      } catch (const std::exception& e) {
        report.outcome = chain_of(e);
      }
      (void)tx.send(PersonalHostUpdate{std::move(report)});
    }).detach();
  } catch (const std::exception& e) {
    personal_host_busy = false;
    personal_host_status = "Could not start Personal Host: " + chain_of(e);
  }
}

void App::stop_personal_host() {
  if (!personal_host_child) return;
  auto child = std::make_shared<qz_stream::team_host::ManagedHostChild>(std::move(*personal_host_child));
  personal_host_child.reset();
  const std::uint64_t attempt = ++personal_host_attempt;
  personal_host_busy = personal_host_stopping = true;
  personal_host_status = "Stopping Personal Host\u2026";
  try {
    qz_base::Thread("qz-personal-stop", [child, tx = personal_host.tx, attempt]() mutable {
      PersonalHostUpdate::Stopped report{std::nullopt, attempt};
      try {
        if (!child->stop_owned(std::chrono::seconds(5))) report.still_running = std::move(*child);
      } catch (const std::exception&) {
        report.still_running = std::move(*child);
      }
      (void)tx.send(PersonalHostUpdate{std::move(report)});
    }).detach();
  } catch (const std::exception&) {
    // No worker: the host stays held and watched; its exit ends the stop.
    personal_host_child = std::move(*child);
    personal_host_busy = personal_host_stopping = false;
    personal_host_status = "The owned Personal Host is still stopping.";
  }
}

void App::register_personal_host() {
  if (personal_host_busy || personal_host_child) return;
  auto credentials = credentials_or_none(client_settings_path);
  if (!credentials) {
    personal_host_status = "Sign in to register a Personal Host.";
    return;
  }
  const auto directory = account_effects::signal_config(client_settings_path);
  if (!directory) return;
  const std::uint64_t attempt = ++personal_host_attempt;
  personal_host_busy = personal_host_registering = true;
  personal_host_status = "Registering this computer with your account\u2026";
  try {
    qz_base::Thread("qz-personal-reg", [account = effects.personal_directory, address = directory->address,
                                        credentials = std::move(*credentials), name = effects.default_device_name(),
                                        tx = personal_host.tx, attempt]() mutable {
      PersonalHostUpdate::Registered report{credentials.key(), std::string(), attempt};
      try {
        auto registration = std::make_shared<ph::Registration>(
            ph::register_host(account, address, credentials.credential, name));
        host_effects::Registration done;
        if (registration->device) done.device_id = registration->device->id;
        done.saved = std::move(registration);
        report.outcome = std::move(done);
      } catch (const qz_base::Error& e) {
        report.outcome = e.message();
      } catch (const std::exception& e) {
        report.outcome = std::string(e.what());
      }
      (void)tx.send(PersonalHostUpdate{std::move(report)});
    }).detach();
  } catch (const std::exception& e) {
    personal_host_busy = personal_host_registering = false;
    personal_host_status = chain_of(e);
  }
}

}  // namespace qz_launcher
