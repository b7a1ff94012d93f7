#include "launcher/support/page_state.hpp"

#include <fmt/format.h>

#include "base/secret.hpp"
#include "launcher/support/identity.hpp"

namespace qz_launcher::support_view {

namespace {

using namespace std::chrono_literals;
using rt::StartupCode;

constexpr auto kBackOff = 3s;
constexpr auto kReadyWithin = 45s;
constexpr auto kHandoffWithin = 15s;
constexpr auto kLookupLimit = 8s;
constexpr std::uint8_t kMaxAttempts = 10;

constexpr std::string_view kPaused =
    "Automatic start was paused because connection settings could not be read. Check the settings file and retry.";
constexpr std::string_view kSaveFailed = "Could not save connection settings. Previous settings may apply after restarting.";
constexpr std::string_view kLookupFailed =
    "Could not verify this computer's existing ID. Check your internet connection and server status, then retry. "
    "Existing IDs are retained.";
constexpr std::string_view kTransport =
    "Cannot connect to the support server. Check your internet connection and retry. Existing IDs are retained.";
constexpr std::string_view kLimited =
    "New ID issuance or support requests are temporarily limited. Try again later. Existing IDs are retained.";
constexpr std::string_view kUnavailable =
    "The support server is temporarily unavailable. Try again later. Existing IDs are retained.";
constexpr std::string_view kPolicy =
    "Receiving connections is restricted by company policy. Check the company connection service and host "
    "registration.";
constexpr std::string_view kCredentials =
    "Could not verify company connection service authentication. Check the service and host registration, then "
    "retry.";
constexpr std::string_view kCannotConnect =
    "Cannot connect. Check the ID, support password, and the other computer's connection settings.";
constexpr std::string_view kPreparingAgain = "Preparing the connection window again";
constexpr std::string_view kReady = "Ready to connect";

// The texts of the start-up codes that have one; none for the rest.
std::optional<std::string_view> startup_text(const rt::StartupFailureCode& code) {
  switch (code.code) {
    case StartupCode::organization_credentials:
      return kCredentials;
    case StartupCode::protected_service_unavailable:
      return "Could not prepare company connection service support. Retry later; if it persists, check the "
             "Quenzel service.";
    case StartupCode::protected_console_unavailable:
      return "Unlock the signed-in screen on this computer, then retry";
    case StartupCode::protected_local_approval_unavailable:
      return "Approval for every connection is not yet available for the Quenzel session service. Approval "
             "requirements remain in effect.";
    case StartupCode::screen_capture_permission:
      return "Screen capture permission is required. Allow Quenzel to capture the screen in the desktop's "
             "sharing settings, then retry. Account sign-in is not required.";
    case StartupCode::directory_transport:
      return kTransport;
    case StartupCode::directory_denied:
      if (code.status == 429) return kLimited;
      if (code.status == 503) return kUnavailable;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string_view phase_name(rt::SupportFailurePhase phase) {
  switch (phase) {
    case rt::SupportFailurePhase::control:
      return "Control";
    case rt::SupportFailurePhase::lease_monitor:
      return "LeaseMonitor";
    case rt::SupportFailurePhase::renewal:
      return "Renewal";
    case rt::SupportFailurePhase::mailbox:
      return "Mailbox";
    case rt::SupportFailurePhase::admission:
      return "Admission";
    case rt::SupportFailurePhase::selected_exchange:
      return "SelectedExchange";
  }
  return "Control";
}

template <class F>
bool any_in_chain(const qz_base::Error& error, F test) {
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    if (test(*e)) return true;
  }
  return false;
}

}  // namespace

HostStartError classify_host_start_error(const qz_base::Error& error) {
  using Kind = HostStartError::Kind;
  if (any_in_chain(error, [](const qz_base::Error& e) {
        return e.message() == "Team external support is not enabled by organization policy" ||
               e.message() == "팀 장비의 외부 지원은 아직 허용되지 않았습니다.";
      })) {
    return {Kind::Blocked, std::string(kPolicy)};
  }
  if (any_in_chain(error, [](const qz_base::Error& e) {
        const auto* f = dynamic_cast<const rt::SupportStartupFailure*>(&e);
        return (f != nullptr && f->code().code == StartupCode::organization_credentials) ||
               e.message() == "OrganizationCredentials";
      })) {
    return {Kind::Blocked, std::string(kCredentials)};
  }
  // The company service's own codes first, then the support server's, each the first one found
  // down the chain.
  const auto first_with = [&](auto wanted) -> std::optional<std::string_view> {
    for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
      const auto* f = dynamic_cast<const rt::SupportStartupFailure*>(e);
      if (f != nullptr && wanted(f->code())) return startup_text(f->code());
    }
    return std::nullopt;
  };
  if (auto text = first_with([](const rt::StartupFailureCode& c) {
        return c.code == StartupCode::protected_service_unavailable ||
               c.code == StartupCode::protected_console_unavailable ||
               c.code == StartupCode::protected_local_approval_unavailable ||
               c.code == StartupCode::screen_capture_permission;
      })) {
    return {Kind::Failed, std::string(*text)};
  }
  if (auto text = first_with([](const rt::StartupFailureCode& c) {
        return c.code == StartupCode::directory_transport ||
               (c.code == StartupCode::directory_denied && (c.status == 429 || c.status == 503));
      })) {
    return {Kind::Failed, std::string(*text)};
  }
  if (any_in_chain(error, [](const qz_base::Error& e) {
        const std::string& m = e.message();
        return m == "owned Host is starting or unavailable" ||
               (m.starts_with("host process ") && m.ends_with(" is already running"));
      })) {
    return {Kind::Busy, ""};
  }
  return {Kind::Failed, "Cannot start receiving connections. Check the host executable and permissions."};
}

LookupOutcome bounded_identity_lookup(Services& services) {
  try {
    return services.existing_host_public_id(kLookupLimit);
  } catch (const qz_base::Error& e) {
    if (qz_base::has<rt::ExistingHostIdentityMissing>(e)) return NoExistingId{};
    if (const auto* f = qz_base::find<rt::SupportStartupFailure>(e); f != nullptr && !qz_base::has<qz_base::TimedOut>(e)) {
      const auto& code = f->code();
      if (code.code == StartupCode::directory_transport) return kTransport;
      if (code.code == StartupCode::directory_denied && code.status == 429) return kLimited;
      if (code.code == StartupCode::directory_denied && code.status == 503) return kUnavailable;
    }
    return kLookupFailed;
  } catch (...) {
    return kLookupFailed;
  }
}

// ---- state -----------------------------------------------------------------------------------

State::State(std::shared_ptr<Services> services) : services_(std::move(services)) {}

State::~State() {
  qz_base::wipe(host_password);
  qz_base::wipe(viewer_password);
}

State State::load(std::shared_ptr<Services> services) {
  State s(std::move(services));
  s.next_start_at = s.now();
  try {
    auto [store, prefs] = s.services_->load_preferences();
    s.enabled = prefs.enabled;
    s.require_approval = prefs.require_approval;
    s.preferences.emplace(std::move(store));
  } catch (...) {
    // Without readable settings nothing starts by itself, and every connection would need
    // approval should the user switch receiving on.
    s.enabled = false;
    s.require_approval = true;
    s.preferences_error = std::string(kPaused);
  }
  return s;
}

bool State::wants_redraw() const {
  return host != nullptr || pending_start.has_value() || (enabled && start_attempts < kMaxAttempts) ||
         !viewers.empty();
}

void State::replace_host_password(std::string next) {
  qz_base::wipe(host_password);
  host_password = std::move(next);
}

void State::drop_window() {
  wing.reset();
  host.reset();
  show_host_password = false;
  ready = false;
  connected = false;
  ready_deadline.reset();
}

bool State::id_checks(const std::string& public_id) const {
  try {
    return rt::normalize_id(public_id) == public_id;
  } catch (const qz_base::Error&) {
    return false;
  }
}

void State::start_host() {
  if (enrollment_hold || handoff || host || pending_start) return;
  if (start_attempts < 255) ++start_attempts;
  notice_is_error = false;
  blocked = false;
  rt::LaunchConfig config;
  try {
    if (host_password.empty()) replace_host_password(services_->generate_password());
    config.authority = services_->support_authority();
  } catch (const qz_base::Error& e) {
    // Nothing was started: the attempt counts as a failed start and backs off.
    notice_is_error = true;
    host_status = classify_host_start_error(e).text;
    next_start_at = now() + kBackOff;
    return;
  }
  config.password = host_password;
  config.require_approval = require_approval;
  start_hold = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = qz_base::oneshot_channel<StartResult>();
  auto work = [services = services_, config = std::move(config), tx = std::make_shared<decltype(tx)>(std::move(tx)),
               hold = start_hold]() mutable {
    try {
      tx->send(services->start_attended_window(config, hold));
    } catch (const qz_base::Error& e) {
      tx->send(classify_host_start_error(e));
    } catch (const std::exception& e) {
      tx->send(classify_host_start_error(qz_base::Error(e.what())));
    }
    // The launch settings hold the password: wiped as the worker ends.
    qz_base::wipe(config.password);
  };
  pending_start.emplace(std::move(rx));
  ready = false;
  connected = false;
  show_host_password = false;
  host_status = "Preparing ID and server connection…";
  services_->run_worker(std::move(work));
}

void State::restart_host() {
  if (enrollment_hold || handoff || connected || pending_start) return;
  drop_window();
  if (!preferences && preferences_error) {
    try {
      auto [store, prefs] = services_->load_preferences();
      require_approval = prefs.require_approval;
      preferences.emplace(std::move(store));
      preferences_error.reset();
    } catch (...) {
      return;
    }
  }
  enabled = true;
  if (!save_preferences()) {
    enabled = false;
    return;
  }
  start_attempts = 0;
  next_start_at = now();
  host_status = "Preparing to receive connections again…";
  if (!support_id && !identity_lookup) {
    lookup_started = false;
    no_existing_id = false;
    lookup_error.reset();
  }
  start_host();
}

void State::refresh_host() {
  if (enrollment_hold || handoff || pending_start) return;
  try {
    replace_host_password(services_->generate_password());
  } catch (const qz_base::Error& e) {
    notice_is_error = true;
    host_status = classify_host_start_error(e).text;
    return;
  }
  session_retained = connected;
  // The next password is never put on a screen a helper may be watching: it stays masked until
  // the person here asks to see it.
  show_host_password = false;
  if (!connected) {
    restart_host();
    return;
  }
  host_status = "The current connection stays active. The new password applies after it ends.";
}

void State::stop_host() {
  if (handoff) return;
  enabled = false;
  (void)save_preferences();
  if (host) host->stop();
  host.reset();
  wing.reset();
  show_host_password = false;
  ready = false;
  connected = false;
  ready_deadline.reset();
  notice_is_error = false;
  blocked = false;
  host_status = "Receiving connections is off";
}

bool State::save_preferences() {
  if (!preferences) return !preferences_error;
  try {
    preferences->save(enabled, require_approval);
    preferences_error.reset();
    return true;
  } catch (...) {
    preferences_error = std::string(kSaveFailed);
    return false;
  }
}

void State::sync_viewer_target() {
  std::optional<std::string> target;
  try {
    target = rt::normalize_id(partner_id);
  } catch (const qz_base::Error&) {
  }
  if (target != viewer_target) {
    qz_base::wipe(viewer_password);
    viewer_password.clear();
    show_viewer_password = false;
    focus_viewer_password = false;
    viewer_status.clear();
    viewer_target = std::move(target);
  }
}

void State::begin_viewer(bool signed_in) {
  if (!signed_in) {
    stop_viewers_for(rt::ViewerStopReason::unspecified);
    viewer_status = "Sign in to Quenzel to connect using an ID and password";
    return;
  }
  sync_viewer_target();
  if (!viewer_target) {
    viewer_status = "Check the 12-digit partner ID";
  } else if (viewer_password.empty()) {
    focus_viewer_password = true;
  }
}

void State::start_viewer(std::optional<std::string> viewer_token) {
  sync_viewer_target();
  if (!viewer_target) {
    qz_base::wipe(viewer_token);
    viewer_status = "Check the 12-digit partner ID";
    return;
  }
  if (viewer_password.empty()) {
    qz_base::wipe(viewer_token);
    focus_viewer_password = true;
    viewer_status = "Enter the support password provided by the other person";
    return;
  }
  rt::LaunchConfig config;
  config.public_id = *viewer_target;
  config.password = viewer_password;
  config.viewer_token = std::move(viewer_token);
  qz_base::wipe(viewer_password);
  viewer_password.clear();
  show_viewer_password = false;
  focus_viewer_password = false;
  try {
    config.authority = services_->support_authority();
    viewers.push_back(ViewerChild{services_->spawn_viewer(config)});
    viewer_status = "Connecting to the other computer…";
  } catch (...) {
    viewer_status = "Cannot start the connection";
  }
}

void State::stop_viewers_for(rt::ViewerStopReason reason) {
  for (ViewerChild& v : viewers) v.child->stop_for(reason);
  viewers.clear();
  viewer_target.reset();
  qz_base::wipe(viewer_password);
  viewer_password.clear();
  show_viewer_password = false;
  focus_viewer_password = false;
  viewer_status.clear();
}

// ---- poll --------------------------------------------------------------------------------------

void State::poll() {
  poll_identity();
  poll_identity_result();
  poll_start_result();
  if (!handoff && wing && wing->stop_requested().exchange(false)) stop_host();
  Marks marks;
  poll_host_events(marks);
  poll_enrollment_handoff();
  if (!handoff) {
    check_window_health(marks);
    if (!enrollment_hold && enabled && !connected && !host && !pending_start && start_attempts < kMaxAttempts &&
        now() >= next_start_at) {
      start_host();
    }
  }
  poll_viewers();
}

void State::poll_identity() {
  if (lookup_started) return;
  lookup_started = true;
  auto [tx, rx] = qz_base::oneshot_channel<LookupOutcome>();
  identity_lookup.emplace(std::move(rx));
  auto work = [services = services_, tx = std::make_shared<decltype(tx)>(std::move(tx))] {
    tx->send(bounded_identity_lookup(*services));
  };
  services_->run_worker(std::move(work));
}

void State::poll_identity_result() {
  if (!identity_lookup) return;
  auto got = identity_lookup->try_recv();
  if (got.status == qz_base::RecvStatus::Empty) return;
  identity_lookup.reset();
  if (!got.value) {
    lookup_error = std::string(kLookupFailed);
    return;
  }
  if (auto* id = std::get_if<std::string>(&*got.value)) {
    lookup_error.reset();
    no_existing_id = false;
    // The host's own report wins over a lookup that answered later.
    if (!support_id) support_id = *id;
  } else if (std::holds_alternative<NoExistingId>(*got.value)) {
    lookup_error.reset();
    no_existing_id = !support_id;
  } else {
    lookup_error = std::string(std::get<std::string_view>(*got.value));
    no_existing_id = false;
  }
}

void State::poll_start_result() {
  if (!pending_start) return;
  auto got = pending_start->try_recv();
  if (got.status == qz_base::RecvStatus::Empty) return;
  pending_start.reset();
  start_hold.reset();
  StartResult result = got.value ? std::move(*got.value)
                                 : StartResult(HostStartError{HostStartError::Kind::Failed,
                                                              "Connection preparation was interrupted"});
  if (auto* error = std::get_if<HostStartError>(&result)) {
    notice_is_error = true;
    show_host_password = false;
    switch (error->kind) {
      case HostStartError::Kind::Busy:
        notice_is_error = false;
        blocked = false;
        start_attempts = 0;
        host_status = "The existing host is in use. Once it stops, receiving connections will resume with the same "
                      "password.";
        break;
      case HostStartError::Kind::Blocked:
        start_attempts = kMaxAttempts;
        blocked = true;
        host_status = error->text;
        break;
      case HostStartError::Kind::Failed:
        blocked = false;
        host_status = error->text;
        break;
    }
    next_start_at = now() + kBackOff;
    return;
  }
  auto handle = std::move(std::get<std::unique_ptr<HostWindowHandle>>(result));
  if (!enabled && !handoff) {
    handle->stop();
    return;
  }
  if (handoff) {
    const auto child = handle->standalone_child_id();
    if (child) handle->mark_released_for_enrollment();
  }
  host = std::move(handle);
  ready_deadline = now() + kReadyWithin;
}

void State::poll_host_events(Marks& marks) {
  if (!host) return;
  for (const rt::SupportEvent& event : host->take_events()) host_event(event, marks);
}

void State::host_event(const rt::SupportEvent& event, Marks& marks) {
  auto restart_with = [&](bool error, std::string_view text) {
    marks.error = marks.error || error;
    marks.restart = true;
    host_status = std::string(text);
  };
  auto other_id = [&](const std::string& id) { return support_id && *support_id != id; };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, rt::EventIdentity>) {
          if (!id_checks(e.public_id)) return restart_with(true, "Cannot verify the host ID");
          if (other_id(e.public_id)) return restart_with(true, "This computer's ID has changed");
          support_id = e.public_id;
          no_existing_id = false;
          lookup_error.reset();
          host_status = "Preparing this computer to receive connections…";
        } else if constexpr (std::is_same_v<E, rt::EventReady>) {
          if (!id_checks(e.public_id)) return restart_with(true, "Cannot verify the host ID");
          if ((connected && !session_retained) || other_id(e.public_id)) {
            return restart_with(true, "The host ID or support window state has changed");
          }
          support_id = e.public_id;
          ready = true;
          expires_at_ms = e.expires_at;
          show_host_password = true;
          notice_is_error = blocked = session_retained = connected = no_existing_id = false;
          ready_deadline.reset();
          lookup_error.reset();
          start_attempts = 0;
          host_status = std::string(kReady);
        } else if constexpr (std::is_same_v<E, rt::EventConnected>) {
          if (!support_id || *support_id != e.public_id || !ready) {
            return restart_with(true, "Cannot verify the support session's host ID");
          }
          wing.reset();
          try {
            wing = services_->show_wing();
          } catch (...) {
            return restart_with(true, "Stopping incoming connections because the support controls could not be opened");
          }
          connected = true;
          // The password is masked while someone is connected, whatever it showed before.
          show_host_password = false;
          host_status = "Support session connected";
        } else if constexpr (std::is_same_v<E, rt::EventActiveSession>) {
          if (!id_checks(e.public_id) || other_id(e.public_id)) {
            notice_is_error = true;
            show_host_password = false;
            return restart_with(true, "Cannot verify the host ID for the existing connection");
          }
          support_id = e.public_id;
          ready = false;
          ready_deadline.reset();
          // A viewer of the earlier window is still connected: the new password stays masked.
          show_host_password = false;
          session_retained = connected = true;
          notice_is_error = blocked = no_existing_id = false;
          lookup_error.reset();
          start_attempts = 0;
          host_status = "Keeping existing connection · New password applies after disconnect";
        } else if constexpr (std::is_same_v<E, rt::EventStopped>) {
          restart_with(false, kPreparingAgain);
        } else if constexpr (std::is_same_v<E, rt::EventFailed>) {
          notice_is_error = true;
          restart_with(true, "Cannot start receiving connections. Check company policy and host status.");
        } else if constexpr (std::is_same_v<E, rt::EventStartupFailed>) {
          notice_is_error = true;
          const auto& code = e.code;
          if (code.code == StartupCode::organization_credentials) {
            blocked = true;
            start_attempts = kMaxAttempts;
          }
          if (code.code == StartupCode::screen_capture_permission ||
              (code.code == StartupCode::directory_denied && code.status == 429)) {
            start_attempts = kMaxAttempts;
          }
          const auto text = startup_text(code);
          restart_with(true, text ? std::string(*text)
                                  : fmt::format("Cannot start receiving connections. Diagnostic code: {}", code.text()));
        } else if constexpr (std::is_same_v<E, rt::EventRuntimeFailed>) {
          notice_is_error = true;
          restart_with(true, fmt::format("Receiving connections stopped. Diagnostic code: {}/{}", phase_name(e.phase),
                                         e.code.text()));
        }
      },
      event);
}

void State::check_window_health(Marks& marks) {
  if (host && !host->is_running()) {
    marks.restart = true;
    if (host_status == kReady) host_status = std::string(kPreparingAgain);
  }
  if (ready_deadline && now() >= *ready_deadline) {
    marks.restart = marks.error = true;
    notice_is_error = true;
    host_status = "Connection preparation is delayed. Retrying.";
  }
  if (!connected && !session_retained && ready) {
    const std::int64_t ms = services_->clock().unix_ms();
    if (static_cast<std::uint64_t>(ms < 0 ? 0 : ms) >= expires_at_ms) {
      host_status = "Preparing the connection window again…";
      marks.restart = true;
    }
  }
  if (marks.restart) {
    drop_window();
    next_start_at = marks.error ? now() + kBackOff : now();
  }
}

void State::poll_viewers() {
  for (auto it = viewers.begin(); it != viewers.end();) {
    bool failed = false;
    for (const rt::SupportEvent& event : it->child->take_events()) {
      if (std::holds_alternative<rt::EventConnected>(event)) {
        viewer_status = "Connected";
      } else if (std::holds_alternative<rt::EventStopped>(event)) {
        viewer_status = "Connection ended";
      } else if (std::holds_alternative<rt::EventFailed>(event) || std::holds_alternative<rt::EventStartupFailed>(event) ||
                 std::holds_alternative<rt::EventRuntimeFailed>(event)) {
        viewer_status = std::string(kCannotConnect);
        failed = true;
      }
    }
    if (failed) {
      it->child->stop_for(rt::ViewerStopReason::runtime_failure);
      it = viewers.erase(it);
      continue;
    }
    std::optional<int> status;
    try {
      status = it->child->try_wait();
    } catch (...) {
      // Asking failed: the child is kept and asked again next frame.
      ++it;
      continue;
    }
    if (!status) {
      ++it;
      continue;
    }
    viewer_status = *status == 0 ? "Connection ended" : std::string(kCannotConnect);
    it = viewers.erase(it);
  }
}

// ---- enrollment hand-off -------------------------------------------------------------------------

std::uint8_t State::enrollment_host_state() {
  try {
    const std::optional<pid_t> owner = services_->capture_owner();
    if (!services_->standalone_enrollment_allowed()) return 4;
    if (!host) {
      if (owner) return 4;
      return pending_start ? 1 : 0;
    }
    const auto child = host->standalone_child_id();
    if (!child || !child->second || (owner && *owner != child->first)) return 4;
    return connected ? 3 : 2;
  } catch (...) {
    return 5;
  }
}

std::uint8_t State::prepare_enrollment() {
  const std::uint8_t code = enrollment_host_state();
  if (code > 2) return code;
  enrollment_hold = true;
  if (pending_start && start_hold) start_hold->store(true);
  handoff = EnrollmentHandoff{.deadline = now() + kHandoffWithin};
  poll_enrollment_handoff();
  return handoff ? static_cast<std::uint8_t>(handoff->outcome) : 2;
}

void State::poll_enrollment_handoff() {
  if (!handoff) return;
  EnrollmentHandoff h = *handoff;
  handoff.reset();
  using Outcome = EnrollmentHandoff::Outcome;
  // Nothing holds the capture any more when the lock is clear.
  auto capture_free = [&] {
    if (enrollment_host_state() != 0) return Outcome::Failed;
    try {
      services_->ensure_capture_lock_clear();
      return Outcome::Ready;
    } catch (...) {
      return Outcome::Failed;
    }
  };
  if (pending_start) {
    if (now() >= h.deadline && h.outcome == Outcome::Pending) h.outcome = Outcome::Failed;
  } else if (!h.released) {
    if (h.outcome == Outcome::Pending) {
      const std::uint8_t code = enrollment_host_state();
      if (code == 0) {
        h.outcome = capture_free();
      } else if (code == 2) {
        try {
          host->release_standalone_for_enrollment();
          h.released = true;
          show_host_password = false;
          ready_deadline.reset();
        } catch (...) {
          h.outcome = Outcome::Failed;
        }
      } else {
        h.outcome = Outcome::Failed;
      }
    }
  } else {
    if (host) {
      try {
        if (host->standalone_exited()) {
          drop_window();
          h.exited = true;
        }
      } catch (...) {
        h.outcome = Outcome::Failed;
      }
    }
    // A released host that is gone (also one dropped earlier) has given the capture up.
    if (!host) h.exited = true;
    if (!host && h.outcome == Outcome::Pending) h.outcome = capture_free();
  }
  if (h.outcome == Outcome::Pending && now() >= h.deadline) h.outcome = Outcome::Failed;
  if (!h.cancel) {
    handoff = h;
  } else if (h.outcome == Outcome::Ready || h.exited || (!h.released && !pending_start)) {
    // Finished: with the hold cleared, the automatic start brings the support host back.
  } else {
    h.exited = false;
    handoff = h;
  }
}

}  // namespace qz_launcher::support_view
