// The application's side of registering this computer with a company: the checks of a start,
// the support host hand-off, the worker's updates (the approval page, the outcome) and
// cancelling or abandoning an attempt.
#include <fmt/format.h>

#include "base/thread.hpp"
#include "launcher/account/account_effects.hpp"
#include "launcher/account/open_browser.hpp"
#include "launcher/enrollment/address.hpp"
#include "launcher/settings/company_name.hpp"
#include "launcher/shell/app.hpp"
#include "stream/configdir.hpp"
#include "stream/managed/capture_lock.hpp"
#include "stream/hostlock.hpp"

namespace qz_launcher {

namespace {

using enrollment::AttemptPhase;

std::optional<std::string> configured_directory(const std::filesystem::path& client_settings) {
  if (auto configured = account_effects::signal_config(client_settings)) return configured->address;
  return std::nullopt;
}

std::optional<std::string> expected_authority(const std::optional<std::string>& directory, bool key, bool signed_in,
                                              const std::function<std::optional<std::string>()>& employee_authority) {
  // Signed-in starts take the authority from the callback and ignore the directory. A throw
  // becomes none, which the caller refuses just like a changed directory.
  if (signed_in) {
    try {
      return employee_authority();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const auto authority = enrollment::team_enrollment_authority(directory);
  // The result is a variant, and any alternative but the string means there is no usable address.
  const auto* address = std::get_if<std::string>(&authority);
  if (address == nullptr) return std::nullopt;
  return key ? enrollment::key_registration_authority(*address) : *address;
}

}  // namespace

// Checks a request and then either starts the worker or parks the request until the support host
// has let go. A refused check leaves a message and no attempt. resume_company_host_enrollment
// calls this again with the parked values, so each check runs afresh after the wait and must not
// assume a first call.
void App::start_company_host_enrollment(const std::string& reviewed_authority, const std::string& computer_name,
                                        std::optional<enrollment::SignedInRegistration> signed_in,
                                        std::optional<enrollment::KeyRegistration> key) {
  auto& e = company_host;
  // Done before the checks, so a refused start empties the input field too. The key in use is the
  // one in the parameter.
  e.clear_key();
  const auto expected = expected_authority(configured_directory(client_settings_path), key.has_value(),
                                           signed_in.has_value(), effects.employee_authority);
  // The user approved reviewed_authority on the page. If the settings now lead elsewhere, or
  // nowhere, the registration must not go to an address nobody looked at.
  if (!expected || *expected != reviewed_authority) {
    e.message = "The hosted directory changed. Review it before registering this Host.";
    return;
  }
  if (!enrollment::enrollment_name_valid(computer_name)) {
    e.message = "Enter a computer name without extra spaces or control characters.";
    return;
  }
  std::optional<std::string> saved_name;
  const std::string host_name = effects.default_device_name();
  try {
    saved_name =
        settings_view::resolved_company_computer_name(qz_stream::settings::Conf::try_load(host_settings_path), host_name);
  } catch (const std::exception&) {
  }
  // A settings file that could not be read leaves saved_name empty and is refused the same way as
  // a different name.
  if (!saved_name || *saved_name != computer_name) {
    e.default_computer_name = host_name;
    host_settings = qz_stream::settings::Conf::load(host_settings_path);
    settings.reload_target(settings_view::SettingsTarget::Host);  // the page shows the saved name again
    e.message = "The saved Computer Name changed or could not be read. Review it before registering.";
    return;
  }
  if (company_host_registration != enrollment::CompanyHostRegistration::NotRegistered) {
    e.message = "Quenzel will not replace the existing company Host registration.";
    return;
  }
  const auto config_dir = qz_stream::configdir::dir();
  if (!config_dir) {
    e.message = "The Quenzel configuration folder is unavailable on this computer.";
    return;
  }
  const auto session_dir = qz_stream::hostlock::session_dir();
  if (!session_dir) {
    e.message = "The Quenzel Host identity folder is unavailable on this computer.";
    return;
  }
  // This stands before the hand-off steps, so that a second start during a running attempt cannot
  // disturb the hand-off that attempt relies on.
  if (e.phase() != AttemptPhase::Idle) return;
  // After a wait the result is already 1 and no new hand-off is asked for. Otherwise
  // prepare_enrollment decides: 0 parks the request, 1 goes on, anything else refuses it.
  if (support_handoff->handoff_result() != std::optional<std::uint8_t>(1)) {
    const std::uint8_t handoff = support_handoff->prepare_enrollment();
    if (handoff == 0) {
      // The attempt counts as begun while it only waits, so another start is turned away by the
      // phase check above.
      if (!e.begin()) return;
      enrollment::PreparedCompanyHostEnrollment prepared;
      prepared.authority = reviewed_authority;
      prepared.computer_name = computer_name;
      // Copies, since the worker has not been started; the prepared state now owns the key and
      // wipes it when it is dropped.
      prepared.signed_in = signed_in;
      prepared.key = key;
      e.prepared = std::move(prepared);
      company_host_enrollment_pending = true;
      e.message = "Preparing this computer for company registration. Waiting for its idle support host to exit…";
      return;
    }
    if (handoff != 1) {
      support_handoff->end_handoff();
      e.message =
          "Hosting is active or its owner could not be verified. Finish the current session and check Host status "
          "before registering.";
      return;
    }
  }
  // Stays false when either check throws, so a state that cannot be determined is treated as
  // taken. The checks come after the hand-off because the launcher's own support host may hold the
  // capture until then.
  bool clear = false;
  try {
    qz_stream::team_host::ensure_capture_lock_clear();
    clear = enrollment::standalone_enrollment_allowed();
  } catch (const std::exception&) {
  }
  if (!clear) {
    support_handoff->end_handoff();
    e.message = "Another Host acquired this computer. Check Host status before registering.";
    return;
  }
  const auto generation = e.begin();
  if (!generation) return;
  e.registering_name = computer_name;
  company_host_enrollment_pending = true;
  // Each attempt gets a fresh handle, so an earlier cancel cannot carry over. The member serves
  // cancel and abandon, and the worker's closure takes its own copy.
  company_host_cancel = qz_stream::team_enrollment::EnrollmentCancellation();
  enrollment::CompanyHostStart start;
  start.authority = reviewed_authority;
  start.computer_name = computer_name;
  start.config_dir = *config_dir;
  start.session_dir = *session_dir;
  start.signed_in = std::move(signed_in);
  start.key = std::move(key);
  // Among the account's threads, which the App joins when it goes (after cancelling this one).
  profile_fetches.run([start = std::move(start), cancellation = *company_host_cancel, generation = *generation,
                       tx = company_host_enrollment.tx, env = enrollment_environment]() mutable {
    qz_base::set_current_thread_name("qz-host-enroll");
    // Must be built before the next line moves the handle away; as a local it is destroyed after
    // the enrollment has returned or thrown.
    const qz_stream::team_enrollment::EndedOnExit ended(cancellation);
    enrollment::run_company_host_enrollment(std::move(start), std::move(cancellation), generation, std::move(tx), env);
  });
}

// Moves a parked request on once the hand-off has ended. True means that something changed, false
// that there is nothing parked, the wait goes on or the pause is already shown.
bool App::resume_company_host_enrollment() {
  auto& e = company_host;
  if (!e.prepared || support_handoff->handoff_waiting()) return false;
  if (support_handoff->handoff_result() == std::optional<std::uint8_t>(1)) {
    // The values are taken out before the reset. The attempt must then be invalidated, since start
    // returns silently unless the phase is Idle. If the wait was generation 5, this makes it 6 and
    // the restart's begin makes it 7.
    enrollment::PreparedCompanyHostEnrollment p = std::move(*e.prepared);
    e.prepared.reset();
    e.attempt.invalidate();
    company_host_enrollment_pending = false;
    start_company_host_enrollment(p.authority, p.computer_name, p.signed_in, p.key);
    // Still Idle means that a check refused the restart. Several of those refusals return without
    // ending the hand-off, so it is ended here.
    if (e.phase() == AttemptPhase::Idle) support_handoff->end_handoff();
    return true;
  }
  const char* paused =
      "The support host has not safely released this computer. Registration is paused. Finish any current session, "
      "cancel this request, then check Host status and try again.";
  // The request stays parked after a failed hand-off, so this point can be reached repeatedly;
  // comparing the text reports the change only once.
  if (e.message == std::optional<std::string>(paused)) return false;
  e.message = paused;
  return true;
}

bool App::apply_company_host_enrollment(enrollment::CompanyHostEnrollmentUpdate&& u) {
  using Kind = enrollment::CompanyHostEnrollmentUpdate::Kind;
  auto& e = company_host;
  if (u.kind == Kind::Instructions) {
    // A missing directory or a rejected address is only remembered here. The code is still shown
    // below, so the user can have it approved without the browser.
    std::optional<std::string> page, why;
    if (const auto directory = configured_directory(client_settings_path); !directory) {
      why = "Hosted directory is unavailable";
    } else {
      try {
        page = enrollment::approval_url(*directory, u.verification_url, u.code);
      } catch (const std::exception& error) {
        why = error.what();
      }
    }
    // Stale or cancelled instructions stop here, before a browser is opened for them.
    if (!e.show_instructions(u.generation, {u.code, u.verification_url, u.host_fingerprint, u.expires_at})) return false;
    if (why) {
      e.message = fmt::format("Could not open the approval page: {}", *why);
      return true;
    }
    account_effects::BrowserTag tag;
    tag.purpose = account_effects::BrowserTag::Purpose::CompanyRegistration;
    tag.generation = u.generation;
    if (auto failed = account_effects::open_browser(*page, tag, browser_open.tx)) {
      e.message = fmt::format("Could not open the approval page: {}", *failed);
    } else {
      e.message = "Opening the approval page in your browser…";
    }
    return true;
  }
  // finish has to come before the cleanup: a stale outcome must not drop the cancel handle or end
  // the hand-off of a newer attempt.
  const auto outcome = e.finish(u.generation, u.outcome);
  if (outcome == enrollment::kCompanyHostEnrollmentStale) return false;
  company_host_cancel.reset();
  support_handoff->end_handoff();
  company_host_enrollment_pending = false;
  if (outcome == enrollment::kCompanyHostEnrollmentSucceeded) {
    e.message = auto_host ? "Company computer registered. Checking the saved registration before hosting…"
                          : "Company computer registered. Manage access in company computers; start the Host "
                            "separately when ready. Checking the saved registration…";
    refresh_company_host_registration();
    return true;
  }
  // Success leaves auto_host set, because its message depends on it; a failure drops it.
  auto_host.reset();
  e.message = enrollment::company_host_enrollment_outcome_text(outcome);
  // Outcome 12 says that the employee's company access is no longer authorized, so the workspaces
  // are fetched again.
  if (outcome == 12) {
    company_access = 2;
    effects.refresh_team_workspaces();
  }
  // Outcome 5 points the user to the saved registration, so what the page shows of it is read
  // again.
  if (outcome == 5) refresh_company_host_registration();
  return true;
}

void App::cancel_company_host_enrollment() {
  auto& e = company_host;
  // A parked request has no worker that could report an outcome, so everything is wound down at
  // once.
  if (e.prepared) {
    e.invalidate();
    support_handoff->end_handoff();
    company_host_enrollment_pending = false;
    e.message = "Company registration cancelled. Any existing support session can finish normally.";
    return;
  }
  e.clear_key();
  // With a worker running, only the phase changes here. The hand-off and the pending flag stay
  // until its outcome reaches apply_company_host_enrollment.
  if (company_host_cancel) e.mark_cancel_requested(company_host_cancel->cancel());
}

// Gives the attempt up without waiting for the worker. Its later outcome will be stale and
// apply_company_host_enrollment will return early, so the hand-off, the cancel handle and the
// pending flag must all be settled here.
void App::abandon_company_host_enrollment() {
  support_handoff->end_handoff();
  company_host.clear_key();
  if (auto handle = std::exchange(company_host_cancel, std::nullopt)) {
    handle->cancel();
    keep_abandoned(std::move(*handle));
  }
  company_host.invalidate();
  company_host_enrollment_pending = false;
}

}  // namespace qz_launcher
