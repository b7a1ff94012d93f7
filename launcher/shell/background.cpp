// The result half of the launcher's effects: after every batch of events, every source is
// drained without waiting, in a fixed order, and the loop is told when to wake next.
#include "launcher/shell/app.hpp"

#include <algorithm>
#include <tuple>
#include <variant>

#include "launcher/shell/i18n.hpp"
#include "launcher/support/page_state.hpp"

namespace qz_launcher {

namespace {

// Takes everything queued on `rx`; a disconnected channel counts as empty.
template <class T, class F>
void drain(qz_base::Receiver<T>& rx, F&& each) {
  for (;;) {
    auto r = rx.try_recv();
    if (r.status != qz_base::RecvStatus::Value) return;
    each(std::move(*r.value));
  }
}

}  // namespace

// Each handler answers whether it changed what the window shows; a stale result changes nothing
// and is dropped without a word.
void App::process_background() {
  bool changed = false;
  // Gate: until the first-run consent is complete only the activation socket, the tray menu and
  // the tray's liveness are handled, and no wake instant is set.
  const bool consented = first_run.complete;
  // 1. Sign-in access setup supervision.
  if (consented) changed |= supervise_session_setup();
  // 2-4. A quit from the tray skips the rest of the pass.
  if (!serve_window_requests(consented, changed)) return;
  if (!consented) {
    wait_until.reset();
    return;
  }
  // The consent was given in this run: the work that waited for it starts now (a launcher that
  // started with it began that work at start-up).
  if (first_run.accepted_now) begin_background_work(false);
  // 5-15. Account, directory, viewers, Team, enrollment and host results: their sources are
  // drained here in this order as the pages that start their work arrive.
  changed |= apply_account_results();
  changed |= apply_host_results();
  // 13. Directory answers and probes.
  drain(launcher.rx, [&](viewer_launch::Update&& u) { changed |= apply_launcher(std::move(u)); });
  // 14. The automatic host start.
  changed |= run_auto_host();
  // 15. The directory streams' news, then the refreshes the directory sources have scheduled.
  changed |= take_directory_mailboxes();
  changed |= run_refresh_timers();
  changed |= apply_account_browser();
  drain(browser_open.rx, [&](account_effects::BrowserOpenUpdate&& u) { changed |= apply_browser_opened(u); });
  // A removal of the saved company access that waited for an abandoned enrollment to let go.
  drain(company_removals.rx, [&](CompanyRemoval&& r) { changed |= apply_company_removal(std::move(r)); });
  schedule_next_pass(changed);
}

// What became of a page the browser was asked to open, told by what it was opened for.
bool App::apply_browser_opened(const account_effects::BrowserOpenUpdate& update) {
  using Purpose = account_effects::BrowserTag::Purpose;
  switch (update.tag.purpose) {
    case Purpose::AccountBrowser: return apply_account_browser_opened(update);
    case Purpose::SignInPage: return apply_sign_in_page_opened(update);
    case Purpose::CompanyRegistration:
      // Only the attempt that opened it, and only while it still runs: a finished attempt's
      // outcome stays what the card says.
      if (update.tag.generation != company_host.attempt.generation ||
          company_host.phase() == enrollment::AttemptPhase::Idle) {
        return false;
      }
      company_host.message = update.failed ? "Could not open the approval page. Open it again to retry."
                                           : "Approval page opened in your browser.";
      return true;
    case Purpose::Link:
      if (!update.failed) return false;
      notice = "The browser could not open that page.";
      return true;
  }
  return false;
}

// Activation requests of later launchers, the tray menu, and a tray that went away under a
// hidden window. False when the menu asked to quit.
bool App::serve_window_requests(bool consented, bool& changed) {
  // 2. Activation requests of later launchers.
  drain(activation_rx, [&](MenuAction) { show_window(); });
  // 3. The tray menu, message by message; a quit skips the rest of the pass.
  bool quitting = false;
  drain(menu.rx, [&](MenuAction a) {
    if (quitting) return;
    switch (a) {
      case MenuAction::Quit:
        quit();
        quitting = true;
        return;
      case MenuAction::ThisComputerSettings:
        if (consented) {
          apply(Action{Action::Kind::OpenThisComputerSettings});
          changed = true;
        }
        show_window();
        return;
      default: show_window(); return;
    }
  });
  if (quitting) return false;
  // 4. A window hidden into a tray that has since gone comes back.
  if (hidden_to_tray && !tray_usable()) {
    if (consented) {
      if (window) {
        SDL_ShowWindow(window->handle());
        window->request_redraw();
      }
      hidden_to_tray = false;
      start_hidden = false;
    } else {
      show_window();
    }
  }
  return true;
}

// Viewers that ended, the sign-out's clean-up, the saved credential, the sign-in, the profile,
// the company lists, the Team enrollment and the company host registration check.
bool App::apply_account_results() {
  bool changed = false;
  // 8. Viewer children that exited.
  changed |= apply_reaped_viewers(effects.reap_viewer_children());
  drain(session_cleanup.rx, [&](account_effects::SessionCleanup&& c) { changed |= apply_session_cleanup(c); });
  changed |= follow_saved_credential();
  changed |= apply_sign_in();
  drain(profile.rx, [&](account_effects::ProfileUpdate&& u) { changed |= apply_profile(u); });
  drain(team.rx, [&](account_effects::TeamUpdate&& u) { changed |= apply_team(std::move(u)); });
  drain(team_enrollment.rx, [&](enrollment::TeamEnrollmentUpdate&& u) { changed |= apply_team_enrollment(u); });
  drain(company_host_registration_updates.rx, [&](enrollment::CompanyHostRegistrationUpdate&& u) {
    changed |= apply_registration_check(u);
  });
  return changed;
}

// The saved credential may have changed under another program; the read takes the credential
// lock that other programs' saves need, so it runs at most once a second.
bool App::follow_saved_credential() {
  if (client_settings_path.empty()) return false;
  const Instant now = clock->now();
  if (profile_context_read_at && now - *profile_context_read_at < std::chrono::seconds(1)) return false;
  profile_context_read_at = now;
  bool changed = false;
  if (sync_profile_context()) {
    effects.refresh_profile();
    changed = true;
  }
  // The streams follow the same reading (once they run: start-up begins them).
  if (directory_streams) reconcile_directory_sync();
  return changed;
}

// The support page, the company host registration, and the host children and their results.
bool App::apply_host_results() {
  bool changed = false;
  // The support page runs whether the window is drawn or sits in the tray: a helper who connects
  // gets the controls window, its Stop ends receiving, and a hand-off to a company registration
  // goes on. The registration waiting for that hand-off is resumed right after.
  if (support_page) support_page->poll();
  drain(company_host_enrollment.rx, [&](enrollment::CompanyHostEnrollmentUpdate&& u) {
    changed |= apply_company_host_enrollment(std::move(u));
  });
  changed |= resume_company_host_enrollment();
  // 12. Host children and host control results, then a host another program runs.
  changed |= watch_personal_host();
  drain(personal_host.rx, [&](host_effects::PersonalHostUpdate&& u) { changed |= apply_personal_host(std::move(u)); });
  drain(managed_host.rx, [&](host_effects::ManagedHostUpdate&& u) { changed |= apply_managed_host(std::move(u)); });
  changed |= watch_managed_host();
  return changed;
}

// The redraw this pass asks for and when the loop wakes next.
void App::schedule_next_pass(bool changed) {
  // 16. Redraw.
  const Instant now = clock->now();
  if (window && (changed || (next_redraw_at && *next_redraw_at <= now))) window->request_redraw();
  // A result settles over a few frames as input does (a dialog it opens sizes itself in its
  // first frame and shows in the next): they follow without waiting for an event.
  if (window && changed) settle_frames = std::max(settle_frames, kSettleFrames);
  // 17. Wake again within a second at the latest.
  Instant wake = now + std::chrono::seconds(1);
  for (const auto& at : {session_setup_at, personal_source.retry_at, team_source.retry_at, next_redraw_at}) {
    if (at && *at < wake) wake = *at;
  }
  // The support page is polled at least twice a second while it has something running.
  if (support_page && support_page->wants_redraw()) wake = std::min(wake, now + std::chrono::milliseconds(500));
  wait_until = wake;
}

}  // namespace qz_launcher
