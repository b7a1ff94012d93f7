// A support child's process-wide state and its start: the argument check that runs before
// anything else in qz-host, the launch record taken from standard input, the slots the rest of
// the support code queries, the refusal of the ordinary host once this installation hosted an
// authenticated support session, and the watcher that ends the child when its launcher goes.
//
// Writing one byte to the child's standard input stops it at once; closing the pipe lets a live
// support session run to its end and stops the child about 200 ms afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "stream/managed/policy.hpp"
#include "stream/support/events.hpp"
#include "stream/support/launch.hpp"
#include "host/support/window.hpp"

namespace qz_stream::support_runtime {

// Where the checks of the start look; the process's own places unless a test gives others.
struct ChildPlaces {
  // The private "support-identity" directory (the marker).
  std::optional<std::filesystem::path> identity_dir;
  // The directory of "capture.lock" (the host session directory).
  std::optional<std::filesystem::path> session_dir;
  // The profile's configuration directory (where a Team host keeps "managed-host.json").
  std::optional<std::filesystem::path> config_dir;
};

class SupportChild {
 public:
  // The one of this process.
  static SupportChild& process();

  // The start, before any other work: with "--support-host-stdin" the launch record is read
  // from `fd` and checked, and the launcher watcher starts; an ordinary host is refused once the
  // marker is present and no Team policy is.
  void init_host_from_stdin(const std::vector<std::string>& args, int fd, const ChildPlaces& places = {});

  bool host_enabled() const noexcept { return host_enabled_.load(); }
  bool stopped() const noexcept { return stopped_.load(); }
  void set_stopped() noexcept { stopped_.store(true); }

  // The launch record, taken once by the preparation: "support host already prepared" after.
  LaunchConfig take_host_config();
  void set_host_config(LaunchConfig config);

  std::optional<std::pair<std::uint64_t, std::shared_ptr<support_auth::HostWindow>>> host_window() const;
  // False, and nothing published, once the child was stopped: its launcher went meanwhile.
  bool publish_window(std::uint64_t generation, std::shared_ptr<support_auth::HostWindow> window);

  // Whether the child must keep running after its launcher went (`detached`): true while an
  // approved session is live on the window; otherwise it stops the window and the child.
  bool finish_anonymous_host_owner_exit(bool detached);
  // Reads one byte from `fd`, then asks finish_anonymous_host_owner_exit every 200 ms (on
  // `clock`) until it says no.
  void watch_launcher(int fd, qz_base::Clock& clock);

  // The window's observer hears of the connected viewer, and the launcher gets "connected".
  void notify_host_connected_with_controls_for(const std::shared_ptr<support_auth::HostWindow>& window,
                                               bool host_controls_ready);
  void notify_host_connected();

 private:
  std::atomic<bool> host_enabled_{false};
  std::atomic<bool> stopped_{false};
  mutable std::mutex config_mutex_;
  std::optional<LaunchConfig> config_;
  mutable std::mutex window_mutex_;
  std::optional<std::pair<std::uint64_t, std::shared_ptr<support_auth::HostWindow>>> window_;
  std::mutex claim_mutex_;
};

// The process's support child, as the host's start-up asks it. `init_host_from_stdin` looks at
// the process's own arguments (what the role dispatch received, before it took any away) and
// reads the launch record from standard input when they ask for the support role.
void init_host_from_stdin();
bool host_enabled();
// The current support window: none before one was published; a stopped one stays current.
std::shared_ptr<support_auth::HostWindow> host_window();
void notify_host_connected();

// The process's arguments without the program name, from the kernel's record of them.
std::vector<std::string> process_arguments();

// Whether this installation demands authenticated support ("authentication-required.json" in
// the support identity directory of `session_dir`, the host session directory unless a test
// gives another): false without a session directory or without that directory, which is never
// made here; an error when the marker cannot be inspected safely (a link, a file of another
// owner or mode, unreadable, or not `true`).
bool host_authentication_required(const std::optional<std::filesystem::path>& session_dir);
bool host_authentication_required();

// Runs the host's start and hands its result back unchanged; a support host that fails tells its
// launcher first (one start-up failure event with the failure's code).
template <class Start>
auto report_host_start_result(Start&& start) -> decltype(start()) {
  try {
    return start();
  } catch (const qz_base::Error& e) {
    report_host_start_failure(e, SupportChild::process().host_enabled());
    throw;
  }
}

// True while a support window is open and it asks the local user before a viewer is admitted.
bool host_requires_approval();

// "host process {} is already running" when capture.lock in `dir` names a live process other
// than this one; "capture lock path is unavailable" without a session directory.
void ensure_capture_lock_clear(const std::optional<std::filesystem::path>& dir);

// The Team host policy ("managed-host.json") of the profile, loaded and checked as the managed
// host loads it: none when there is no profile directory or no file; a file that is not a
// policy (malformed, another owner's, a link) is the loader's error. Whether this computer is
// enrolled in a Team is whether a policy loads, never whether a file of that name exists.
managed_session::PolicyRef team_policy(const std::optional<std::filesystem::path>& config_dir);

}  // namespace qz_stream::support_runtime
