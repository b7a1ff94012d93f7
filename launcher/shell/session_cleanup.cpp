// The clean-up after a sign-out: the viewers started under the account end, and the host that
// served the hosted directory for it stops, on a worker, so the window never waits for them.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "launcher/host/host_effects.hpp"
#include "launcher/shell/app.hpp"
#include "launcher/shell/i18n.hpp"
#include "launcher/support/children.hpp"
#include "stream/hostlock.hpp"

namespace qz_launcher {

namespace account_effects {

std::vector<std::string> run_session_cleanup(const std::vector<viewer_launch::ViewerChild>& viewers,
                                             std::optional<std::int32_t> host,
                                             const std::function<bool(std::int32_t)>& stop_host) {
  std::vector<std::string> failures;
  for (const auto& viewer : viewers) {
    int status = 0;
    const pid_t polled = ::waitpid(viewer.pid, &status, WNOHANG);
    if (polled < 0) {
      failures.push_back(fmt::format("viewer {}: {}", viewer.pid, std::strerror(errno)));
      continue;
    }
    if (polled == viewer.pid) continue;  // it had ended: the poll reaped it
    if (::kill(viewer.pid, SIGKILL) != 0) {
      failures.push_back(fmt::format("viewer {}: {}", viewer.pid, std::strerror(errno)));
    }
    pid_t reaped = -1;
    do {
      reaped = ::waitpid(viewer.pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) failures.push_back(fmt::format("viewer {} reap: {}", viewer.pid, std::strerror(errno)));
  }
  if (host && !stop_host(*host)) failures.emplace_back("host did not stop within 5 seconds");
  return failures;
}

}  // namespace account_effects

void App::cleanup_sessions(bool personal_sign_out) {
  std::vector<viewer_launch::ViewerChild> viewers = std::exchange(viewer_children, {});
  std::optional<std::int32_t> host;
  // Only a host serving the hosted directory from the ordinary profile, and never beside a
  // company host this launcher runs, is the account's to stop.
  if (personal_sign_out && !managed_host_child && managed_host_state.phase == host_effects::ManagedHostState::Idle &&
      host_effects::personal_logout_may_stop_legacy_host() && host_effects::configured_host_is_hosted()) {
    host = qz_stream::hostlock::live_pid();
  }
  if (viewers.empty() && !host) return;
  notice = i18n::text("Signed out — closing active Quenzel sessions…");
  try {
    qz_base::Thread("qz-signout-clean", [viewers = std::move(viewers), host, tx = session_cleanup.tx,
                                         generation = login_generation]() mutable {
      const auto stop = [](std::int32_t pid) {
        return support::stop_account_host(pid, std::chrono::seconds(5));
      };
      (void)tx.send(account_effects::SessionCleanup{account_effects::run_session_cleanup(viewers, host, stop), generation});
    }).detach();
  } catch (const std::exception& e) {
    (void)session_cleanup.tx.send(account_effects::SessionCleanup{{std::string("clean-up worker: ") + e.what()},
                                                                   login_generation});
  }
}

bool App::apply_session_cleanup(const account_effects::SessionCleanup& cleanup) {
  if (cleanup.generation != login_generation && cleanup.failures.empty()) return false;
  std::string failures;
  for (const auto& f : cleanup.failures) failures += (failures.empty() ? "" : "; ") + f;
  if (!sign_out_notice) {
    notice = failures.empty() ? i18n::text("Signed out — active Quenzel sessions closed")
                              : i18n::text("Signed out, but cleanup failed: ") + failures;
  } else {
    notice = failures.empty() ? *sign_out_notice : *sign_out_notice + "; session cleanup: " + failures;
  }
  return true;
}

}  // namespace qz_launcher
