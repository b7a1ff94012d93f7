// What the support page drives but does not own: the attended support window and its host
// child, the support viewer children, the support controls window, and the capture checks. The
// page reaches them only through these narrow interfaces, so its state tables run against fakes
// on a manual clock; the launcher's own services (services.cpp) bind them to the real ones.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "stream/support/events.hpp"
#include "stream/support/launch.hpp"
#include "launcher/settings/attended_preferences.hpp"

namespace qz_launcher::support_view {

namespace rt = qz_stream::support_runtime;

// One attended support window, served by a support host child of this launcher or by the
// persistent service. Dropping the handle stops its host unless it was handed to enrollment.
class HostWindowHandle {
 public:
  virtual ~HostWindowHandle() = default;
  // The window's events since the last call, in the order the host sent them; never blocks.
  virtual std::vector<rt::SupportEvent> take_events() = 0;
  virtual bool is_running() = 0;
  virtual void stop() = 0;
  // The standalone child's process id and whether it still runs; none for a window of the
  // persistent service.
  virtual std::optional<std::pair<pid_t, bool>> standalone_child_id() = 0;
  // Asks the standalone child to give the capture up for enrollment (it then exits).
  virtual void release_standalone_for_enrollment() = 0;
  virtual bool standalone_exited() = 0;
  // Dropping the handle leaves a child handed to enrollment running.
  virtual void mark_released_for_enrollment() = 0;
};

// A support viewer child started from the page.
class ViewerChildHandle {
 public:
  virtual ~ViewerChildHandle() = default;
  virtual std::vector<rt::SupportEvent> take_events() = 0;
  // The raw wait status once the child has exited, none while it runs; errors are thrown.
  virtual std::optional<int> try_wait() = 0;
  virtual void stop_for(rt::ViewerStopReason reason) = 0;
};

// The support controls window while it is shown; closed when dropped.
class SupportWing {
 public:
  virtual ~SupportWing() = default;
  // Set by the window's thread when the user presses stop; the page swaps it with false.
  virtual std::atomic<bool>& stop_requested() = 0;
};

class Services {
 public:
  virtual ~Services() = default;
  virtual qz_base::Clock& clock() = 0;
  // Runs `work` on a short-lived worker thread (a test may run it when it likes).
  virtual void run_worker(std::function<void()> work) = 0;

  virtual std::pair<qz_stream::attended_preferences::Store, qz_stream::attended_preferences::Preferences>
  load_preferences() = 0;
  // The support authority the page's hosts and viewers use.
  virtual std::string support_authority() = 0;
  // A fresh one-time password; the caller wipes it.
  virtual std::string generate_password() = 0;

  // On a worker: starts an attended window. `hold`, while true, keeps the host child running
  // when its handle is dropped (enrollment asked for the capture during the start).
  virtual std::unique_ptr<HostWindowHandle> start_attended_window(const rt::LaunchConfig& config,
                                                                  std::shared_ptr<std::atomic<bool>> hold) = 0;
  // On a worker: this computer's existing support ID; errors as the broker lookup gives them,
  // qz_base::TimedOut after the time limit.
  virtual std::string existing_host_public_id(qz_base::Duration limit) = 0;

  // On the frame thread.
  virtual std::unique_ptr<SupportWing> show_wing() = 0;
  virtual std::unique_ptr<ViewerChildHandle> spawn_viewer(const rt::LaunchConfig& config) = 0;
  virtual std::optional<pid_t> capture_owner() = 0;
  virtual bool standalone_enrollment_allowed() = 0;
  virtual void ensure_capture_lock_clear() = 0;
};

// The launcher's own: the real windows, children, capture checks, preferences and broker lookup
// on the system clock.
std::shared_ptr<Services> launcher_services();

}  // namespace qz_launcher::support_view
