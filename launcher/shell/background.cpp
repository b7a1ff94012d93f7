// The result half of the launcher's effects: after every batch of events, every source is
// drained without waiting, in a fixed order, and the loop is told when to wake next.
#include "launcher/shell/app.hpp"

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

void App::process_background() {
  bool changed = false;
  // Gate: until the first-run consent is complete only the activation socket, the tray menu and
  // the tray's liveness are handled, and no wake instant is set.
  const bool consented = first_run.complete;
  if (consented) {
    // 1. Sign-in access setup supervision (comes with the host control pages).
  }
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
  if (quitting) return;
  // 4. A window hidden into a tray that has since gone comes back.
  if (hidden_to_tray && !tray_usable()) {
    if (consented) {
      if (window) {
        SDL_ShowWindow(window->handle());
        window->request_redraw();
      }
      hidden_to_tray = false;
    } else {
      show_window();
    }
  }
  if (!consented) {
    wait_until.reset();
    return;
  }
  // 5-15. Account, directory, viewers, Team, enrollment and host results: their sources are
  // drained here in this order as the pages that start their work arrive.
  drain(session_cleanup.rx, [&](auto&&) {});
  drain(profile.rx, [&](auto&&) {});
  drain(team.rx, [&](auto&&) {});
  drain(team_enrollment.rx, [&](auto&&) {});
  drain(company_host_registration.rx, [&](auto&&) {});
  drain(company_host_enrollment.rx, [&](auto&&) {});
  drain(personal_host.rx, [&](auto&&) {});
  drain(managed_host.rx, [&](auto&&) {});
  drain(launcher.rx, [&](auto&&) {});
  drain(browser_open.rx, [&](auto&&) {});
  // 16. Redraw.
  const Instant now = Clock::now();
  if (window && (changed || (next_redraw_at && *next_redraw_at <= now))) window->request_redraw();
  // 17. Wake again within a second at the latest.
  Instant wake = now + std::chrono::seconds(1);
  if (session_setup_at && *session_setup_at < wake) wake = *session_setup_at;
  wait_until = wake;
}

}  // namespace qz_launcher
