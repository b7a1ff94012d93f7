// Attended support windows inside the persistent host: the enrolled user asks from the launcher,
// over the attended control socket, for a support window that lives in the persistent host and
// borrows its identity, endpoints and relay. Each request carries a generation; a newer one
// supersedes every older one, a window a viewer still uses is waited for rather than torn down,
// and a window whose launcher has gone ends once nobody uses it.
//
// `ProtectedControl` is what the activation, the window's tasks, the socket server and the
// persistent host's admission share: the current, cancelled and active generations, the claim,
// the published window, its relay and where events go. `ProtectedAttendedRuntime` holds what the
// windows borrow and runs an activation from the claim to the publication.
//
// Locks, when two are held together: the claim's, then the window slot's; the relay slot's is
// always innermost; the guard's is taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "stream/managed/policy.hpp"
#include "stream/support/launch.hpp"
#include "host/support/attended_server.hpp"
#include "host/support/conversation.hpp"
#include "host/support/organization.hpp"
#include "host/support/paths.hpp"
#include "host/support/window.hpp"
#include "net/reach.hpp"

namespace qz_stream::host_approval {
class Gate;
}

namespace qz_stream::support_runtime {

using linux_service_attended::ProtectedAttendedEvent;

// Answers whether the enrolled user's desktop is still there; a factory makes one per window
// (and may fail: "root selector exited", "enrolled desktop unavailable").
using DesktopGuard = std::function<bool()>;
using DesktopGuardFactory = std::function<DesktopGuard()>;

// The published window and its generation.
struct WindowSlot {
  mutable std::mutex mutex;
  std::uint64_t generation = 0;
  std::shared_ptr<support_auth::HostWindow> window;
};

// The generation claim on which activation and publication agree; its caller holds its lock.
class LauncherClaim {
 public:
  // "stale attended generation" for 0 or a generation not above the claimed one or the
  // cancelled-through one; cancels every older generation and keeps the published window when a
  // viewer still uses it (an idle one is retired).
  void claim(std::uint64_t generation, std::atomic<std::uint64_t>& cancelled_through, WindowSlot& slot);
  // "support cancelled before publication" unless the generation is still claimed, uncancelled
  // and active; "support session still active" while the published window has a live viewer.
  // Returns the window it replaced, stopped.
  std::shared_ptr<support_auth::HostWindow> publish(std::uint64_t generation,
                                                    const std::atomic<std::uint64_t>& cancelled_through,
                                                    const std::atomic<std::uint64_t>& active, WindowSlot& slot,
                                                    std::shared_ptr<support_auth::HostWindow> window);
  // The window kept for `generation`, taken out.
  std::shared_ptr<support_auth::HostWindow> take_retained(std::uint64_t generation);
  std::shared_ptr<support_auth::HostWindow> take_retained();
  std::uint64_t claimed() const { return claimed_; }

 private:
  std::uint64_t claimed_ = 0;
  std::uint64_t retained_for_ = 0;
  std::shared_ptr<support_auth::HostWindow> retained_;
};

class ProtectedControl : public std::enable_shared_from_this<ProtectedControl> {
 public:
  ProtectedControl(qz_base::UnboundedSender<ProtectedAttendedEvent> events, std::uint32_t effective_uid);

  // Sends the event; when nobody listens any more, the generation's window ends once idle.
  void emit(std::uint64_t generation, const SupportEvent& event);
  // Cancels the generation: with `stop` its windows stop; with `retire` they end once idle.
  void cancel(std::uint64_t generation, bool stop, bool retire);
  // Releases the relay of that window (nothing when the slot holds another's).
  void clear_relay(const support_auth::HostWindow& window);
  RelaySlot& relays() { return relays_; }

  // The published window, unless it has stopped.
  std::shared_ptr<support_auth::HostWindow> window() const;
  // The generation `window` was published for, when it is the published window.
  std::optional<std::uint64_t> generation_of(const support_auth::HostWindow& window) const;
  // Whether `window` is the published window of `generation`.
  bool is_current(const support_auth::HostWindow& window, std::uint64_t generation) const;

  void set_desktop_guard_factory(DesktopGuardFactory factory);
  void set_fixed_desktop_guard(DesktopGuard guard);
  // A fresh guard from the factory, else the fixed one, else none.
  std::optional<DesktopGuard> desktop_guard() const;
  bool has_desktop_guard() const;

  std::uint32_t effective_uid() const { return effective_uid_; }
  std::uint64_t cancelled_through() const { return cancelled_through_.load(); }
  std::uint64_t active_generation() const { return active_.load(); }

  // ---- the activation's steps (the runtime's) ----
  void claim(std::uint64_t generation);
  // False when the generation is no longer claimed or is cancelled.
  bool still_claimed(std::uint64_t generation);
  // Sets the active generation when the generation is still claimed; false otherwise.
  bool activate_claimed(std::uint64_t generation);
  std::shared_ptr<support_auth::HostWindow> publish(std::uint64_t generation,
                                                    std::shared_ptr<support_auth::HostWindow> window);
  // Ends everything: every claimed or published window stops and its relay goes.
  void revoke();

 private:
  static void raise(std::atomic<std::uint64_t>& value, std::uint64_t to);

  qz_base::UnboundedSender<ProtectedAttendedEvent> events_;
  std::uint32_t effective_uid_;
  mutable std::mutex guard_mutex_;
  std::optional<DesktopGuard> fixed_guard_;
  std::optional<DesktopGuardFactory> factory_;
  std::atomic<std::uint64_t> cancelled_through_{0};
  std::atomic<std::uint64_t> active_{0};
  std::mutex claim_mutex_;
  LauncherClaim claim_;
  WindowSlot slot_;
  RelaySlot relays_;
};

// What the attended windows borrow from the persistent host.
struct AttendedHostParts {
  support_auth::Key32 host_fingerprint{};
  std::optional<qz_net::reach::HostEndpoints> endpoints;
  std::vector<qz_net::stunsock::Reflexive> reflexive;
  std::optional<qz_net::stunsock::TurnHandle> standing_relay;
  std::optional<qz_net::Identity> identity;
};

struct AttendedRuntimeOptions {
  qz_base::Clock* clock = &qz_base::default_clock();
  // The installation keys' directory (tests); the session directory's "support-identity" by default.
  std::optional<std::filesystem::path> identity_dir;
  // The local approval gate of a window whose launch settings ask for approval; without one
  // such a window fails to start ("local approval unavailable").
  std::function<std::shared_ptr<host_approval::Gate>()> approval_gate;
  // The exchange's network side for a window (tests); the borrowed endpoints' by default.
  std::function<std::shared_ptr<ExchangePaths>(const std::shared_ptr<support_auth::HostWindow>&)> paths;
};

inline constexpr qz_base::Duration kBusyWindowCheck = std::chrono::milliseconds(200);
// How long a window's start waits for a desktop that is between workers (the worker of a session
// that has just ended is gone and the system is starting the next one).
inline constexpr qz_base::Duration kDesktopReturn = std::chrono::seconds(10);

class ProtectedAttendedRuntime final : public linux_service_attended::AttendedWindows,
                                       public std::enable_shared_from_this<ProtectedAttendedRuntime> {
 public:
  // The persistent host makes one after binding its endpoints, installs its desktop guard
  // factory, and starts the attended `Server` with it and the events channel's receiver.
  // The windows' tasks run on the runtime that runs the activation.
  static std::shared_ptr<ProtectedAttendedRuntime> create(AttendedHostParts parts,
                                                          managed_session::PolicyRef policy,
                                                          qz_base::UnboundedSender<ProtectedAttendedEvent> events,
                                                          std::uint32_t effective_uid,
                                                          AttendedRuntimeOptions options = {});
  // Every window it made stops with it.
  ~ProtectedAttendedRuntime() override;

  void set_desktop_guard_factory(DesktopGuardFactory factory) { control_->set_desktop_guard_factory(std::move(factory)); }
  std::shared_ptr<support_auth::HostWindow> window() const { return control_->window(); }
  // The persistent host's admission: an admitted viewer of `window` is connected.
  void notify_connected(const std::shared_ptr<support_auth::HostWindow>& window);
  const std::shared_ptr<ProtectedControl>& control() const { return control_; }

  // From the claim to the published window and its tasks; "stale attended generation" and
  // "attended activation cancelled" before it became active, else a start-up failure
  // ("startup_failed" is emitted).
  boost::asio::awaitable<void> activate(LaunchConfig config, std::uint64_t generation) override;
  void cancel(std::uint64_t generation, bool stop, bool retire) override { control_->cancel(generation, stop, retire); }

 private:
  ProtectedAttendedRuntime() = default;
  boost::asio::awaitable<void> wait_for_free_window(std::uint64_t generation);
  boost::asio::awaitable<DesktopGuard> wait_for_desktop(std::uint64_t generation);
  boost::asio::awaitable<void> start_window(LaunchConfig config, std::uint64_t generation);

  AttendedHostParts parts_;
  managed_session::PolicyRef policy_;
  AttendedRuntimeOptions options_;
  std::shared_ptr<ProtectedControl> control_;
  AsyncPermit activation_;
};

}  // namespace qz_stream::support_runtime
