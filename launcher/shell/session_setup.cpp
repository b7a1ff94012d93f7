// Sign-in access setup between frames: why the setup cannot be used here, the automatic setup
// once the company registration is confirmed, the setup program's outcome and the service
// status, which the company host state follows.
#include <chrono>
#include <exception>

#include "launcher/shell/app.hpp"
#include "launcher/shell/i18n.hpp"

namespace qz_launcher {

using host_effects::ManagedHostState;
using Reg = enrollment::CompanyHostRegistration;

namespace {
constexpr auto kRecheck = std::chrono::seconds(5);
constexpr auto kAfterFrame = std::chrono::milliseconds(350);
constexpr const char* kSettingUp =
    "Setting up remote access at the Linux sign-in screen. Approve the administrator prompt to continue.";
}  // namespace

bool App::window_visible() const { return !start_hidden && !hidden_to_tray && window_present(); }

bool App::registration_confirmed() const {
  return company_host_registration == Reg::Accepted && !company_host_enrollment_pending && !team_refresh_blocked;
}

void App::frame_drawn_at(Instant at) {
  if (!session_setup_after_frame) return;
  session_setup_after_frame = false;
  session_setup_at = at + kAfterFrame;
}

std::optional<std::string> App::setup_unavailable_reason() {
  if (auto reason = effects.setup_helper_unavailable()) return reason;
  return effects.unsupported_desktop();
}

void App::request_linux_session_setup(bool enable, bool update) {
  if (session_setup_child) return;
  if (enable && !registration_confirmed()) return;
  // The service is probed again: the state shown may be five seconds old.
  const std::uint8_t status = effects.service_status();
  session_status = status;
  session_status_checked_at = clock->now();
  std::optional<std::string> refusal;
  if (enable) {
    // Owned (1) is the state an update works on; other user (3) and unsure (4) never go on.
    if (status >= 3 || (status == 1 && !update)) {
      session_setup_status =
          "The Linux session service status is uncertain or belongs to another user. No setup request was made.";
      return;
    }
    refusal = setup_unavailable_reason();
  } else {
    if (status != 1) {
      session_setup_status = "The Linux session service is not confirmed as active for this user.";
      return;
    }
    refusal = effects.setup_helper_unavailable();
  }
  if (refusal) {
    session_setup_status = *refusal;
    if (enable && status == 0 && session_preference == 0) {
      // Counted as tried for this run only, so that the automatic request does not come back.
      session_preference = 1;
      consented_this_run = true;
      session_setup_at.reset();
      session_setup_after_frame = false;
    }
    return;
  }
  const std::uint8_t value = enable ? 1 : 2;
  if (auto why = effects.save_setup_preference(value)) {
    session_setup_status = *why;
    return;
  }
  session_preference = value;
  consented_this_run = true;
  session_setup_disabling = !enable;
  session_setup_updating = update;
  if (update) {
    session_setup_status =
        "Approve the Linux administrator prompt to update the protected sign-in service from this installed Quenzel "
        "package.";
  } else if (!enable) {
    session_setup_status = "Approve the Linux administrator prompt to disable remote access at sign-in.";
    auto_host.reset();
  } else {
    session_setup_status = "Approve the Linux administrator prompt to keep this company computer reachable at sign-in.";
  }
  auto started = effects.start_setup_program(enable, update);
  if (auto* reason = std::get_if<std::string>(&started)) {
    session_setup_status = *reason + " Select Try again to retry.";
    return;
  }
  session_setup_child = std::move(std::get<qz_stream::team_host::ManagedHostChild>(started));
}

void App::turn_off_session_preference() {
  if (session_setup_child || (session_status != 0 && session_status != 2)) return;
  if (auto why = effects.save_setup_preference(2)) {
    session_setup_status = *why;
    return;
  }
  session_preference = 2;
  session_setup_offered = false;
  session_setup_status = "Remote access at Linux sign-in is off. You can enable it here later.";
}

bool App::setup_program_result() {
  if (!session_setup_child) return false;
  int wait_status = 0;
  try {
    const auto status = session_setup_child->try_wait();
    if (!status) return false;
    wait_status = *status;
  } catch (const std::exception& e) {
    session_setup_child.reset();
    session_setup_status = std::string("Could not read the Linux setup result: ") + e.what() + ". Select Try again.";
    return true;
  }
  session_setup_child.reset();
  session_status = effects.service_status();
  session_status_checked_at = clock->now();
  if (session_setup_disabling) {
    if (session_status == 2 && managed_host_state.phase == ManagedHostState::SystemService) {
      managed_host_state.phase = ManagedHostState::Idle;
      ++managed_host_state.attempt;
    }
  } else if (session_status == 1 && managed_host_state.phase == ManagedHostState::Idle) {
    managed_host_state.service_owned(managed_host_state.begin_start());
  }
  const bool failed =
      !qz_stream::team_host::exit_success(wait_status) || session_status != (session_setup_disabling ? 2 : 1);
  if (session_setup_updating) {
    session_setup_status = failed ? "The protected service update was cancelled or could not finish. The current "
                                    "service state is shown above; select Update to retry."
                                  : "The protected Linux sign-in service was updated. Online availability is not yet "
                                    "confirmed.";
  } else if (session_setup_disabling) {
    session_setup_status = failed ? "Disabling remote access was cancelled or could not finish. The current service "
                                    "state is shown above; clear the setting to retry."
                                  : "Remote access at Linux sign-in is disabled. You can enable it here again.";
  } else {
    session_setup_status = failed ? "Administrator approval was cancelled or setup could not finish. Check "
                                    "registration and select Try again."
                                  : "Remote access at Linux sign-in is configured. Online availability is not yet "
                                    "confirmed.";
  }
  session_setup_offered = !session_setup_disabling && session_status == 0;
  return true;
}

bool App::poll_service_status(Instant now) {
  bool changed = false;
  // The periodic probe runs on a worker: a service tool that hangs (up to its 2 s limit) must
  // not hold the window. The frame goes on with the last status it has.
  for (auto r = service_probe.rx.try_recv(); r.value; r = service_probe.rx.try_recv()) {
    service_probe_thread.reset();
    changed |= apply_service_status(*r.value);
  }
  if (service_probe_thread) return changed;
  if (session_status_checked_at && now - *session_status_checked_at < kRecheck) return changed;
  session_status_checked_at = now;
  service_probe_thread.emplace("qz-svc-probe", [probe = effects.service_status, tx = service_probe.tx]() mutable {
    (void)tx.send(probe());
  });
  return changed;
}

bool App::apply_service_status(std::uint8_t status) {
  bool changed = false;
  if (status != session_status) {
    session_status = status;
    changed = true;
  }
  if (managed_host_child && status != 2) return changed;
  auto& host = managed_host_state;
  if (status == 2 && host.phase == ManagedHostState::SystemService) {
    host.phase = ManagedHostState::Idle;
    ++host.attempt;
    changed = true;
  } else if (status == 1 && host.phase == ManagedHostState::Idle) {
    changed |= host.service_owned(host.begin_start());
  }
  return changed;
}

bool App::supervise_session_setup() {
  bool changed = false;
  const Instant now = clock->now();
  // 1. Whether setup became possible here (at most every 5 s, only while someone looks).
  if (session_status == 0 && session_preference == 0 && session_setup_unavailable &&
      now - session_setup_checked_at >= kRecheck && window_visible() &&
      company_host_registration == Reg::Accepted) {
    session_setup_checked_at = now;
    session_setup_unavailable = setup_unavailable_reason();
    if (session_setup_unavailable) session_setup_status = *session_setup_unavailable;
    changed = true;
  }
  // 2. The automatic setup, prepared once the registration is confirmed.
  if (!session_setup_at && !session_setup_after_frame && !consented_this_run && session_preference == 0 &&
      session_status == 0 && window_visible() && registration_confirmed() && !session_setup_unavailable &&
      !session_setup_child) {
    tab = 4;
    settings_section = 2;
    session_setup_at = now + kAfterFrame;
    session_setup_status = kSettingUp;
    changed = true;
  }
  // 3. Its request, once its instant has come.
  if (session_setup_at && now >= *session_setup_at) {
    session_setup_at.reset();
    session_status = effects.service_status();
    if (!session_setup_child && registration_confirmed() && window_visible() && !session_setup_unavailable &&
        session_status == 0 && session_preference == 0) {
      request_linux_session_setup(true, false);
      changed = true;
    }
  }
  // 4. The setup program's outcome.
  changed |= setup_program_result();
  // 5. The service status.
  changed |= poll_service_status(now);
  return changed;
}

bool App::apply_registration_check(const enrollment::CompanyHostRegistrationUpdate& u) {
  if (u.generation != registration_generation) return false;
  // A check that failed could not decide.
  const auto* state = std::get_if<Reg>(&u.outcome);
  company_host_registration = state ? *state : Reg::Unknown;
  checked_registration = state ? u.checked : std::nullopt;
  registration_setup_decisions();
  return true;
}

void App::registration_setup_decisions() {
  const Instant now = clock->now();
  session_status = effects.service_status();
  session_status_checked_at = now;
  session_setup_unavailable = setup_unavailable_reason();
  session_setup_checked_at = now;
  const bool confirmed = registration_confirmed();
  if (confirmed) {
    session_setup_offered = session_preference != 2 && session_status == 0;
    if (std::exchange(session_setup_retry_requested, false)) request_linux_session_setup(true, false);
    if (std::exchange(service_update_requested, false)) request_linux_session_setup(true, true);
  } else {
    session_setup_offered = false;
    if (std::exchange(session_setup_retry_requested, false)) {
      session_setup_status = "Company computer registration could not be verified. Setup was not requested.";
    }
    if (std::exchange(service_update_requested, false)) {
      session_setup_status = "Company computer registration could not be verified. The protected service was not updated.";
    }
  }
  if (!session_setup_unavailable && window_visible() && !session_setup_child && session_preference == 0 &&
      session_status == 0 && confirmed) {
    tab = 4;
    settings_section = 2;
    session_setup_after_frame = true;
    session_setup_status = kSettingUp;
  } else if (confirmed && session_setup_offered && window_visible()) {
    if (session_setup_unavailable) {
      session_setup_status = *session_setup_unavailable;
    } else if (session_preference == 1) {
      session_setup_status = "Remote sign-in setup was cancelled or interrupted. Select Try again to continue.";
    }
  }
}

}  // namespace qz_launcher
