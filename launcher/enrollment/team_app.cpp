// The application's side of the Team viewer enrollment: starting an attempt after its checks,
// cancelling it, and abandoning it when the account changes. Updates are applied by the
// background pass (App::apply_team_enrollment).
#include "base/thread.hpp"
#include "launcher/account/account_effects.hpp"
#include "launcher/enrollment/team.hpp"
#include "launcher/shell/app.hpp"
#include "stream/configdir.hpp"

namespace qz_launcher {

void App::start_team_enrollment(const std::string& reviewed_authority, const std::string& email,
                                const std::string& device_name) {
  // Even a start that is refused below ends a company host registration under way, and lets
  // the company list that follows decide the automatic host afresh: the company this device
  // joins may be the one whose host should start, whatever an earlier sign-out held back.
  effects.abandon_company_host_enrollment();
  auto_host.reset();
  hosting_touched = false;
  std::optional<std::string> directory;
  if (auto configured = account_effects::signal_config(client_settings_path)) directory = configured->address;
  auto checked = enrollment::check_team_enrollment_start(directory, reviewed_authority, email, device_name,
                                                         qz_stream::configdir::dir());
  auto& state = team_enrollment_state;
  if (auto* refusal = std::get_if<std::string>(&checked)) {
    state.message = *refusal;
    return;
  }
  if (state.state != enrollment::Idle) return;
  ++state.attempt;
  state.state = enrollment::Sending;
  state.message.reset();
  state.already_enrolled = false;
  team_enrollment_cancel = qz_stream::team_enrollment::EnrollmentCancellation();
  // Among the account's threads, which the App joins when it goes (after cancelling this one).
  // A company registration abandoned just above may still hold the enrollment lock that this
  // run takes first: the run starts once it has let go (or the wait's bound passed, when the
  // lock is reported as busy).
  std::erase_if(abandoned_enrollments, [](const auto& r) { return r.ended(); });
  profile_fetches.run([start = std::move(std::get<enrollment::TeamEnrollmentStart>(checked)),
                       cancellation = *team_enrollment_cancel, attempt = state.attempt, tx = team_enrollment.tx,
                       env = enrollment_environment, abandoned = abandoned_enrollments]() mutable {
    qz_base::set_current_thread_name("qz-team-enroll");
    const qz_stream::team_enrollment::EndedOnExit ended(cancellation);
    (void)qz_stream::team_enrollment::wait_all_ended(abandoned, kAbandonedRunBound);
    enrollment::run_team_enrollment(std::move(start), std::move(cancellation), attempt, std::move(tx), env);
  });
}

void App::cancel_team_enrollment() {
  if (!team_enrollment_cancel) return;
  const bool took_effect = team_enrollment_cancel->cancel();
  auto& state = team_enrollment_state;
  if (state.state == enrollment::Sending || state.state == enrollment::LinkSent) {
    state.state = took_effect ? enrollment::Cancelling : enrollment::Finishing;
  }
}

void App::keep_abandoned(qz_stream::team_enrollment::EnrollmentCancellation run) {
  // Its worker may hold the enrollment lock a little longer, until it has wound down.
  std::erase_if(abandoned_enrollments, [](const auto& r) { return r.ended(); });
  if (!run.ended()) abandoned_enrollments.push_back(std::move(run));
}

void App::abandon_team_enrollment() {
  if (auto handle = std::exchange(team_enrollment_cancel, std::nullopt)) {
    handle->cancel();
    keep_abandoned(std::move(*handle));
  }
  auto& state = team_enrollment_state;
  ++state.attempt;
  state.state = enrollment::Idle;
  state.message.reset();
  state.already_enrolled = false;
}

}  // namespace qz_launcher
