#include "host/support/protected.hpp"

#include <algorithm>
#include <limits>

#include "base/error.hpp"
#include "base/log.hpp"
#include "stream/support/events.hpp"
#include "host/support/prepare.hpp"
#include "host/support/tasks.hpp"

namespace qz_stream::support_runtime {

using support_auth::HostWindow;
using qz_base::Duration;

// ---- the claim -----------------------------------------------------------------------------------

void LauncherClaim::claim(std::uint64_t generation, std::atomic<std::uint64_t>& cancelled_through, WindowSlot& slot) {
  if (generation == 0 || generation <= claimed_ || generation <= cancelled_through.load()) {
    qz_base::fail("stale attended generation");
  }
  claimed_ = generation;
  std::uint64_t seen = cancelled_through.load();
  while (seen < generation - 1 && !cancelled_through.compare_exchange_weak(seen, generation - 1)) {
  }
  std::shared_ptr<HostWindow> keep;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.window && slot.window->retire_if_idle()) keep = slot.window;
  }
  retained_ = std::move(keep);
  retained_for_ = generation;
}

std::shared_ptr<HostWindow> LauncherClaim::publish(std::uint64_t generation,
                                                   const std::atomic<std::uint64_t>& cancelled_through,
                                                   const std::atomic<std::uint64_t>& active, WindowSlot& slot,
                                                   std::shared_ptr<HostWindow> window) {
  if (generation != 0 &&
      (generation != claimed_ || generation <= cancelled_through.load() || generation != active.load())) {
    qz_base::fail("support cancelled before publication");
  }
  std::shared_ptr<HostWindow> previous;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.window && slot.window->retire_if_idle()) qz_base::fail("support session still active");
    previous = std::exchange(slot.window, std::move(window));
    slot.generation = generation;
  }
  if (previous) previous->stop();
  if (retained_ && retained_for_ == generation) retained_.reset();
  return previous;
}

std::shared_ptr<HostWindow> LauncherClaim::take_retained(std::uint64_t generation) {
  if (retained_for_ != generation) return nullptr;
  return std::exchange(retained_, nullptr);
}

std::shared_ptr<HostWindow> LauncherClaim::take_retained() { return std::exchange(retained_, nullptr); }

// ---- the control ---------------------------------------------------------------------------------

ProtectedControl::ProtectedControl(qz_base::UnboundedSender<ProtectedAttendedEvent> events, std::uint32_t effective_uid)
    : events_(std::move(events)), effective_uid_(effective_uid) {}

void ProtectedControl::raise(std::atomic<std::uint64_t>& value, std::uint64_t to) {
  std::uint64_t seen = value.load();
  while (seen < to && !value.compare_exchange_weak(seen, to)) {
  }
}

void ProtectedControl::emit(std::uint64_t generation, const SupportEvent& event) {
  if (!events_.send(ProtectedAttendedEvent{event, generation})) cancel(generation, false, true);
}

void ProtectedControl::cancel(std::uint64_t generation, bool stop, bool retire) {
  std::lock_guard claim_lock(claim_mutex_);
  raise(cancelled_through_, generation);
  if (auto kept = claim_.take_retained(generation)) {
    if (stop) {
      kept->stop();
      relays_.clear_for(*kept);
    } else if (retire) {
      (void)kept->retire_if_idle();
    }
  }
  std::lock_guard slot_lock(slot_.mutex);
  if (!slot_.window || slot_.generation != generation) return;
  if (retire && slot_.window->retire_if_idle()) return;
  slot_.window->stop();
  relays_.clear_for(*slot_.window);
  std::uint64_t expected = generation;
  active_.compare_exchange_strong(expected, 0);
}

void ProtectedControl::clear_relay(const HostWindow& window) { relays_.clear_for(window); }

std::shared_ptr<HostWindow> ProtectedControl::window() const {
  std::lock_guard lock(slot_.mutex);
  if (!slot_.window || slot_.window->is_stopped()) return nullptr;
  return slot_.window;
}

std::optional<std::uint64_t> ProtectedControl::generation_of(const HostWindow& window) const {
  std::lock_guard lock(slot_.mutex);
  if (slot_.window.get() != &window) return std::nullopt;
  return slot_.generation;
}

bool ProtectedControl::is_current(const HostWindow& window, std::uint64_t generation) const {
  std::lock_guard lock(slot_.mutex);
  return slot_.window.get() == &window && slot_.generation == generation;
}

void ProtectedControl::set_desktop_guard_factory(DesktopGuardFactory factory) {
  std::lock_guard lock(guard_mutex_);
  factory_ = std::move(factory);
}

void ProtectedControl::set_fixed_desktop_guard(DesktopGuard guard) {
  std::lock_guard lock(guard_mutex_);
  fixed_guard_ = std::move(guard);
}

std::optional<DesktopGuard> ProtectedControl::desktop_guard() const {
  std::optional<DesktopGuardFactory> factory;
  {
    std::lock_guard lock(guard_mutex_);
    if (!factory_) return fixed_guard_;
    factory = factory_;
  }
  return (*factory)();
}

bool ProtectedControl::has_desktop_guard() const {
  std::lock_guard lock(guard_mutex_);
  return factory_.has_value() || fixed_guard_.has_value();
}

void ProtectedControl::claim(std::uint64_t generation) {
  std::lock_guard lock(claim_mutex_);
  claim_.claim(generation, cancelled_through_, slot_);
}

bool ProtectedControl::still_claimed(std::uint64_t generation) {
  std::lock_guard lock(claim_mutex_);
  return generation == claim_.claimed() && generation > cancelled_through_.load();
}

bool ProtectedControl::activate_claimed(std::uint64_t generation) {
  std::lock_guard lock(claim_mutex_);
  if (generation != claim_.claimed() || generation <= cancelled_through_.load()) return false;
  active_.store(generation);
  return true;
}

std::shared_ptr<HostWindow> ProtectedControl::publish(std::uint64_t generation, std::shared_ptr<HostWindow> window) {
  std::lock_guard lock(claim_mutex_);
  return claim_.publish(generation, cancelled_through_, active_, slot_, std::move(window));
}

void ProtectedControl::revoke() {
  {
    std::lock_guard claim_lock(claim_mutex_);
    raise(cancelled_through_, claim_.claimed());
    if (auto kept = claim_.take_retained()) {
      kept->stop();
      relays_.clear_for(*kept);
    }
    std::lock_guard slot_lock(slot_.mutex);
    if (slot_.window) {
      slot_.window->stop();
      relays_.clear_for(*slot_.window);
    }
  }
  active_.store(0);
}

// ---- the runtime ---------------------------------------------------------------------------------

std::shared_ptr<ProtectedAttendedRuntime> ProtectedAttendedRuntime::create(
    AttendedHostParts parts, managed_session::PolicyRef policy, qz_base::UnboundedSender<ProtectedAttendedEvent> events,
    std::uint32_t effective_uid, AttendedRuntimeOptions options) {
  std::shared_ptr<ProtectedAttendedRuntime> runtime(new ProtectedAttendedRuntime());
  runtime->parts_ = std::move(parts);
  runtime->policy_ = std::move(policy);
  runtime->options_ = std::move(options);
  runtime->control_ = std::make_shared<ProtectedControl>(std::move(events), effective_uid);
  return runtime;
}

ProtectedAttendedRuntime::~ProtectedAttendedRuntime() { control_->revoke(); }

void ProtectedAttendedRuntime::notify_connected(const std::shared_ptr<HostWindow>& window) {
  if (!window) return;
  const std::optional<std::uint64_t> generation = control_->generation_of(*window);
  if (!generation || window->is_stopped()) return;
  window->report_connected();
  control_->emit(*generation, EventConnected{window->binding().public_id, false});
}

boost::asio::awaitable<void> ProtectedAttendedRuntime::wait_for_free_window(std::uint64_t generation) {
  bool told = false;
  for (;;) {
    const auto window = control_->window();
    if (!window) co_return;
    if (!control_->still_claimed(generation)) qz_base::fail("attended activation cancelled");
    if (!window->retire_if_idle()) co_return;
    if (!told) {
      control_->emit(generation, EventActiveSession{window->binding().public_id});
      told = true;
    }
    co_await qz_base::sleep_for(*options_.clock, kBusyWindowCheck);
  }
}

// The desktop's guard. While no desktop worker holds the route (the last session's worker has
// ended and the next one is on its way) the guard cannot be made: asked again every check, for
// kDesktopReturn at most and while the activation is still wanted, after which the refusal stands.
// A guard that is made but already says no is a desktop that went, and fails at once.
boost::asio::awaitable<DesktopGuard> ProtectedAttendedRuntime::wait_for_desktop(std::uint64_t generation) {
  qz_base::Clock& clock = *options_.clock;
  const auto give_up = clock.now() + kDesktopReturn;
  for (;;) {
    std::optional<DesktopGuard> guard;
    std::exception_ptr refused;
    try {
      guard = control_->desktop_guard();
    } catch (const qz_base::Error&) {
      refused = std::current_exception();
    }
    if (!refused) {
      if (!guard || !*guard || !(*guard)()) qz_base::fail("attended desktop unavailable");
      co_return std::move(*guard);
    }
    if (!control_->still_claimed(generation) || clock.now() >= give_up) std::rethrow_exception(refused);
    co_await qz_base::sleep_for(clock, kBusyWindowCheck);
  }
}

boost::asio::awaitable<void> ProtectedAttendedRuntime::activate(LaunchConfig config, std::uint64_t generation) {
  control_->claim(generation);
  const AsyncPermit::Held held = co_await activation_.acquire();
  co_await wait_for_free_window(generation);
  if (!control_->activate_claimed(generation)) qz_base::fail("attended activation cancelled");
  std::shared_ptr<const qz_base::Error> failure;
  try {
    co_await start_window(std::move(config), generation);
  } catch (const qz_base::Error& e) {
    failure = e.clone();
  }
  if (!failure) co_return;
  // The launcher hears only the failure's code; the host's log keeps why.
  qz_base::log::warn("attended window {} did not start: {}", generation, failure->chain());
  control_->cancel(generation, false, false);
  control_->emit(generation, EventStartupFailed{startup_failure_code(*failure)});
  throw qz_base::Error("attended window did not start", *failure);
}


boost::asio::awaitable<void> ProtectedAttendedRuntime::start_window(LaunchConfig config, std::uint64_t generation) {
  qz_base::Clock& clock = *options_.clock;
  const std::shared_ptr<ProtectedControl> control = control_;
  if (generation <= control->cancelled_through()) qz_base::fail("attended activation cancelled");
  if (!control->has_desktop_guard()) qz_base::fail("attended desktop guard required");
  if (control->effective_uid() == 0) qz_base::fail("invalid attended console scope");
  config = validate_config(std::move(config));
  validate_host_config(config);
  if (!policy_) qz_base::fail("attended support needs the host's Team policy");
  policy_->verify_local_identity(parts_.host_fingerprint);

  // One guard for the window's life: the preparation asks it first, the scope keeps asking.
  const std::optional<DesktopGuard> guard = co_await wait_for_desktop(generation);
  PrepareOptions prepare;
  prepare.identity_dir = options_.identity_dir;
  prepare.clock = &clock;
  prepare.write_marker = false;
  prepare.policy = policy_;
  prepare.generation = generation;
  prepare.desktop_available = *guard;
  prepare.emit = [control, generation](const SupportEvent& e) { control->emit(generation, e); };
  const bool require_approval = config.require_approval;
  PreparedHost prepared = co_await prepare_host(std::move(config), prepare);

  // The organisation authorised the window under this name.
  const support_auth::WindowBinding binding = window_binding(prepared, prepared.epoch);
  auto rt = co_await qz_base::current_runtime();
  support_auth::WindowOptions window_options;
  window_options.clock = &clock;
  window_options.runtime = rt;
  auto make = [&] {
    return HostWindow::create(binding, support_auth::crypto::text_bytes(prepared.config.password),
                              parts_.host_fingerprint, window_options);
  };
  const std::shared_ptr<HostWindow> window = co_await qz_base::spawn_blocking(std::move(make));

  const Duration lifetime = startup_lifetime(prepared, clock);
  if (lifetime == Duration::zero()) qz_base::fail("support window expired during startup");
  window->limit_lifetime(lifetime);
  if (require_approval) {
    auto gate = options_.approval_gate ? options_.approval_gate() : nullptr;
    if (!gate) qz_base::fail("local approval unavailable");
    window->set_approval_gate(std::move(gate));
  }
  if (prepared.authorization) {
    window->require_managed_authorization();
    support_auth::ScopePolicy scope{policy_->host_fingerprint, policy_->workspace_id, policy_->host_id};
    window->bind_protected_scope(scope, generation, control->effective_uid(), *guard);
    // The window keeps the signer, bound to this window's organisation context, and never the
    // installation key itself.
    window->set_broker_signer(std::make_shared<const BrokerProofSigner>(
        policy_->workspace_id, policy_->host_id, policy_->fingerprint_hex(), prepared.installation_key, &clock));
    auto locked = co_await prepared.authorization->lock();
    (void)locked.state->remaining(clock);
    window->renew_organization_authority_at(*locked.state->lease.at, locked.state->lease.length);
  }
  window->set_connection_observer(connection_reporter(rt, prepared.api, prepared.enrollment.public_id));

  if (generation <= control->cancelled_through() || control->active_generation() != generation) {
    window->stop();
    co_await close_at_broker(prepared);
    qz_base::fail("support cancelled");
  }
  std::shared_ptr<HostWindow> previous;
  bool refused = false;
  try {
    previous = control->publish(generation, window);
  } catch (const qz_base::Error&) {
    // The claim's own reason is not the launcher's business.
    refused = true;
  }
  if (refused) {
    window->stop();
    co_await close_at_broker(prepared);
    qz_base::fail("support cancelled before publication");
  }
  if (previous) control->clear_relay(*previous);
  const auto lifetime_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count());
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.unix_ms()));
  const std::uint64_t expires_at = now > std::numeric_limits<std::uint64_t>::max() - lifetime_ms
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : now + lifetime_ms;
  control->emit(generation, EventReady{prepared.enrollment.public_id, expires_at});

  // The tasks: the heartbeat holds the window only weakly; the renewal keeps the organisation's
  // lease; the poll loop owns the rest.
  const auto emit_here = [control, generation](const SupportEvent& e) { control->emit(generation, e); };
  rt.spawn("qz-attended-heartbeat", heartbeat(window, prepared.api, prepared.enrollment.public_id, &clock)).detach();
  std::shared_ptr<ExchangePaths> paths;
  if (options_.paths) {
    paths = options_.paths(window);
  } else {
    if (!parts_.endpoints) qz_base::fail("support host endpoints missing");
    NetworkPathsOptions o{rt, *parts_.endpoints};
    o.reflexive = parts_.reflexive;
    o.standing_relay = parts_.standing_relay;
    o.identity = parts_.identity;
    o.api = prepared.api;
    o.public_id = prepared.enrollment.public_id;
    o.epoch = prepared.epoch;
    o.window = window;
    o.window_current = [control, generation](const HostWindow& w) { return control->is_current(w, generation); };
    o.relays = &control->relays();
    o.clock = &clock;
    paths = network_paths(std::move(o));
  }
  if (prepared.authorization) {
    RenewalContext renewal;
    renewal.window = window;
    renewal.authorization = prepared.authorization;
    renewal.clear_relay = [control, weak = std::weak_ptr<HostWindow>(window)] {
      if (const auto w = weak.lock()) control->clear_relay(*w);
    };
    renewal.emit = emit_here;
    renewal.clock = &clock;
    rt.spawn("qz-attended-renewal", renewal_task(std::move(renewal))).detach();
  }
  WindowTaskContext context;
  context.window = window;
  context.api = prepared.api;
  context.public_id = prepared.enrollment.public_id;
  context.epoch = prepared.epoch;
  context.paths = std::move(paths);
  context.clock = &clock;
  context.emit = emit_here;
  context.authorization = prepared.authorization;
  rt.spawn("qz-attended-mailbox", poll_loop(std::move(context), nullptr)).detach();
}

}  // namespace qz_stream::support_runtime
