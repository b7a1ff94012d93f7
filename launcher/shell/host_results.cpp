// The results of host control between frames: the personal and the company host children, the
// outcomes of their start, stop and registration work, and a host that another program runs.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "base/thread.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/i18n.hpp"

namespace qz_launcher {

using host_effects::ManagedHostState;
using host_effects::ManagedHostUpdate;
using host_effects::PersonalHostUpdate;
using qz_stream::team_host::exit_success;

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

bool App::signed_in_as(const account_effects::AccountKey& account) const {
  return account_key && *account_key == account;
}

bool App::watch_personal_host() {
  if (!personal_host_child) return false;
  try {
    const auto status = personal_host_child->try_wait();
    if (!status) return false;
    personal_host_child.reset();
    personal_host_status = exit_success(*status) ? "Personal Host stopped." : "Personal Host exited unexpectedly.";
  } catch (const std::exception& e) {
    personal_host_child.reset();
    personal_host_status = std::string("Could not read Personal Host status: ") + e.what();
  }
  return true;
}

bool App::apply_personal_host(PersonalHostUpdate&& u) {
  // A dropped result releases the child it carries when it goes out of scope here.
  return std::visit(
      Overload{
          [&](PersonalHostUpdate::Started& r) {
            if (r.attempt != personal_host_attempt || !signed_in_as(r.account)) return false;
            personal_host_busy = personal_host_stopping = false;
            // The start wrote the host settings it runs with: the page shows them, not its old copy.
            settings.reload_target(settings_view::SettingsTarget::Host);
            if (auto* error = std::get_if<std::string>(&r.outcome)) {
              personal_host_status = "Could not start Personal Host: " + *error;
            } else {
              personal_host_child.reset();
              personal_host_child = std::move(std::get<qz_stream::team_host::ManagedHostChild>(r.outcome));
              if (r.device_id) personal_host_id = std::move(r.device_id);
              personal_host_status = "Personal Host process is running locally. Online availability has not been confirmed.";
            }
            return true;
          },
          [&](PersonalHostUpdate::Stopped& r) {
            if (r.attempt != personal_host_attempt) return false;
            personal_host_busy = personal_host_stopping = false;
            if (r.still_running) {
              personal_host_child.reset();
              personal_host_child = std::move(*r.still_running);
              personal_host_status = "The owned Personal Host is still stopping.";
            } else {
              personal_host_status = "Personal Host stopped.";
            }
            return true;
          },
          [&](PersonalHostUpdate::Registered& r) {
            if (r.attempt != personal_host_attempt || !personal_host_registering || !signed_in_as(r.account)) {
              return false;
            }
            personal_host_busy = personal_host_stopping = false;
            personal_host_registering = false;
            if (auto* error = std::get_if<std::string>(&r.outcome)) {
              personal_host_status = *error;
              return true;
            }
            const auto& registration = std::get<host_effects::Registration>(r.outcome);
            try {
              commit_registration(registration, r.account);
            } catch (const std::exception& e) {
              const auto error = qz_base::to_error(std::current_exception());
              personal_host_status =
                  std::string("Could not save Personal Host registration: ") + (error ? error->chain() : e.what());
              return true;
            }
            host_token_present = true;
            personal_host_id = registration.device_id;
            start_personal_host();
            return true;
          },
      },
      u.update);
}

bool App::apply_managed_host(ManagedHostUpdate&& u) {
  auto& state = managed_host_state;
  const auto stopping_now = [&](std::uint64_t attempt) {
    return attempt == state.attempt && state.phase == ManagedHostState::Stopping;
  };
  const auto keep_child = [&](qz_stream::team_host::ManagedHostChild& child) {
    managed_host_child.reset();
    managed_host_child = std::move(child);
  };
  return std::visit(
      Overload{
          [&](ManagedHostUpdate::Stopped& r) {
            if (!stopping_now(r.attempt)) return false;
            state.phase = ManagedHostState::Idle;
            state.message = "Company Host stopped.";
            return true;
          },
          [&](ManagedHostUpdate::StillRestoring& r) {
            if (!stopping_now(r.attempt)) return false;
            keep_child(r.child);
            state.message = "The company Host is still restoring the local display. Waiting for it to exit.";
            return true;
          },
          [&](ManagedHostUpdate::StopUnconfirmed& r) {
            if (!stopping_now(r.attempt)) return false;
            keep_child(r.child);
            state.message =
                "The stop request was sent, but Quenzel could not read the process status. Waiting for the owned "
                "Host to exit.";
            return true;
          },
          [&](ManagedHostUpdate::ServiceOwned& r) { return state.service_owned(r.attempt); },
          [&](ManagedHostUpdate::Started& r) {
            if (auto* failure = std::get_if<ManagedHostUpdate::StartFailure>(&r.outcome)) {
              bool applied = state.start_failed(r.attempt, failure->other);
              if (!failure->other) applied |= note_external_host(live_host_pid(), true);
              return applied;
            }
            auto& child = std::get<qz_stream::team_host::ManagedHostChild>(r.outcome);
            if (r.attempt == state.attempt && state.phase == ManagedHostState::Starting) {
              state.phase = ManagedHostState::Running;
              state.process_id = child.id();
              state.message = "The company Host process is running locally. Online availability has not been confirmed.";
              keep_child(child);
            }
            // Shown either way: a late start's host was just let go of.
            return true;
          },
      },
      u.update);
}

bool App::note_external_host(std::optional<std::uint32_t> live, bool only_arrival) {
  auto& state = managed_host_state;
  if (!live) {
    if (only_arrival || state.phase != ManagedHostState::OtherHost) return false;
    state.phase = ManagedHostState::Idle;
    state.message.reset();
    return true;
  }
  const bool arrived = state.phase == ManagedHostState::Idle ||
                       (state.phase == ManagedHostState::OtherHost && state.process_id != *live);
  if (!arrived) return false;
  state.phase = ManagedHostState::OtherHost;
  state.process_id = *live;
  state.message = host_effects::kAlreadyRunning;
  return true;
}

bool App::watch_managed_host() {
  bool changed = false;
  if (managed_host_child) {
    try {
      if (const auto status = managed_host_child->try_wait()) {
        managed_host_child.reset();
        managed_host_state.exited(exit_success(*status));
        changed = true;
      }
    } catch (const std::exception&) {
      // Kept: the user stops it before another host may start.
      managed_host_state.message = "Could not read the company Host process status. Use Stop before starting another Host.";
      changed = true;
    }
  }
  if (!managed_host_child && !personal_host_child && !personal_host_busy) {
    changed |= note_external_host(live_host_pid(), false);
  }
  return changed;
}

namespace {

// The start worker's result: the company host started, the service found hosting, or why not
// (told apart only as "already running" or anything else).
ManagedHostUpdate::Started start_failure(const std::string& chain, std::uint64_t attempt) {
  return {ManagedHostUpdate::StartFailure{chain.find("already running") == std::string::npos}, attempt};
}

// What the start worker is handed: the three operations it runs, never the application.
struct StartWork {
  std::function<std::optional<qz_stream::team_host::CheckedRegistration>()> check_registration;
  std::function<std::uint8_t()> service_status;
  std::function<qz_stream::team_host::ManagedHostChild()> launch_managed_host;
};

ManagedHostUpdate run_managed_host_start(const StartWork& effects, std::uint64_t attempt, std::uint8_t preference) {
  try {
    const auto checked = effects.check_registration();
    if (!checked) qz_base::fail("company registration missing");
    if (checked->verdict != qz_stream::team_host::RegistrationVerdict::Active) {
      qz_base::fail("company registration is no longer active; check registration again");
    }
    switch (effects.service_status()) {
      case 1: return {ManagedHostUpdate::ServiceOwned{attempt}};
      case 2:
        if (preference != 2) {
          qz_base::fail("Linux session service transition is in progress or its disabled state was not chosen here");
        }
        [[fallthrough]];
      case 0: return {ManagedHostUpdate::Started{effects.launch_managed_host(), attempt}};
      default: qz_base::fail("Linux session service ownership is unavailable");
    }
  } catch (const qz_base::Error& e) {
    return {start_failure(e.chain(), attempt)};
  } catch (const std::exception& e) {
    return {start_failure(e.what(), attempt)};
  }
}

}  // namespace

void App::start_managed_host() {
  hosting_touched = true;
  auto_host.reset();
  auto& state = managed_host_state;
  if (session_setup_child) {
    state.message = "Linux session service setup is still running; wait for its result before starting another Host.";
    return;
  }
  if (company_host_registration != enrollment::CompanyHostRegistration::Accepted || managed_host_child) {
    state.message = "A valid company Host registration is required before starting.";
    return;
  }
  const std::uint8_t status = effects.service_status();
  session_status = status;
  session_status_checked_at = clock->now();
  const bool as_no_service = status == 0 || (status == 2 && session_preference == 2);
  if (status == 1 && state.phase == ManagedHostState::Idle) {
    (void)state.service_owned(state.begin_start());
    return;
  }
  if (!as_no_service) {
    state.message = "Linux session service status is unavailable or belongs to another user; no second Host was "
                    "started.";
    return;
  }
  if (const auto live = live_host_pid()) {
    (void)note_external_host(live, true);
    return;
  }
  const std::uint64_t attempt = state.begin_start();
  if (attempt == 0) return;
  try {
    StartWork work{effects.check_registration, effects.service_status, effects.launch_managed_host};
    qz_base::Thread("qz-host-start", [work = std::move(work), tx = managed_host.tx, attempt,
                                      preference = session_preference]() mutable {
      (void)tx.send(run_managed_host_start(work, attempt, preference));
    }).detach();
  } catch (const std::exception&) {
    // No worker: nothing was started, so the attempt fails here.
    (void)state.start_failed(attempt, true);
  }
}

void App::stop_managed_host() {
  hosting_touched = true;
  auto_host.reset();
  auto& state = managed_host_state;
  if (state.phase != ManagedHostState::Running) return;
  const std::uint64_t attempt = ++state.attempt;
  state.phase = ManagedHostState::Stopping;
  state.message = "Stopping the company Host safely\u2026";
  if (!managed_host_child) {
    state.message = "The stop request was sent, but Quenzel could not read the process status. Waiting for the owned "
                    "Host to exit.";
    return;
  }
  auto child = std::make_shared<qz_stream::team_host::ManagedHostChild>(std::move(*managed_host_child));
  managed_host_child.reset();
  try {
    qz_base::Thread("qz-host-stop", [child, tx = managed_host.tx, attempt]() mutable {
      const auto stopped = [&]() -> ManagedHostUpdate {
        try {
          if (child->stop_owned(std::chrono::seconds(5))) return {ManagedHostUpdate::Stopped{attempt}};
          return {ManagedHostUpdate::StillRestoring{std::move(*child), attempt}};
        } catch (const std::exception&) {
          return {ManagedHostUpdate::StopUnconfirmed{std::move(*child), attempt}};
        }
      };
      (void)tx.send(stopped());
    }).detach();
  } catch (const std::exception&) {
    // No worker: the host stays held and watched; its exit ends the stop.
    managed_host_child = std::move(*child);
    state.message = "The stop request was sent, but Quenzel could not read the process status. Waiting for the owned "
                    "Host to exit.";
  }
}

}  // namespace qz_launcher
