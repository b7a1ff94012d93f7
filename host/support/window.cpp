#include "host/support/window.hpp"

#include <algorithm>
#include <limits>


#include <fmt/format.h>

#include "stream/managed/records.hpp"
#include "stream/support/labels.hpp"
#include "stream/support/launch.hpp"

namespace qz_stream::support_auth {

namespace {

using qz_base::Duration;
using lease_clock::ClockSample;

struct PendingLogin {
  AuthContext context;
  opaque::ServerLogin login;
  Deadline deadline;
};

struct Permit {
  AuthContext context;
  Secret secret;
  Deadline deadline;
  crypto::Nonce nonce{};
  bool finalized = false;
};

struct ResumeAuthorization {
  AuthContext context;
  Secret secret;
  std::uint64_t generation = 1;
  std::optional<qz_net::quic::Connection> connection;
  Key32 exporter{};
  bool approved = false;
  bool active = true;
  std::optional<Deadline> reconnect;
};

struct ProtectedScope {
  std::string first_identity;
  std::string second_identity;
  std::optional<ByteString> broker_request;
  std::shared_ptr<const support_runtime::BrokerProofSigner> signer;
  std::uint64_t id = 0;
  std::function<bool()> desktop_check;
};

struct OrganizationLease {
  ClockSample issued;
  Duration lease{};
};

[[noreturn]] void refuse(std::string_view message) { throw qz_base::Error(std::string(message)); }

Duration since(const ClockSample& start, const qz_base::Clock& clock) {
  return ClockSample::now(clock).duration_since(start).to_duration();
}

crypto::Bytes text(const std::string& s) { return crypto::text_bytes(s); }

SealedDescriptor seal_envelope(const Secret& secret, const AuthContext& context, const Key32& fingerprint,
                               std::span<const std::uint8_t> descriptor, const crypto::Nonce& nonce) {
  try {
    DescriptorEnvelope envelope{fingerprint, ByteString(descriptor.begin(), descriptor.end())};
    const std::string json = qz_base::json::encode(envelope);
    const ByteString associated = context.bytes();
    return SealedDescriptor{
        nonce, crypto::seal(secret.cipher_for(labels::kDescriptorSealing), nonce, associated, crypto::text_bytes(json))};
  } catch (const qz_base::Error&) {
    refuse("support descriptor encryption failed");
  }
}

void close_connection(std::optional<qz_net::quic::Connection>& connection, std::string_view reason) {
  if (connection && *connection) connection->close(3, reason);
  connection.reset();
}

}  // namespace

struct HostWindow::State {
  bool running = true;
  bool consumed = false;
  bool managed_required = false;
  ClockSample created;
  Duration lifetime = kWindowLifetime;
  std::optional<OrganizationLease> organization_lease;
  std::deque<qz_base::Instant> retry_history;
  std::map<std::string, PendingLogin> attempts;
  std::map<std::string, Permit> permits;
  std::optional<std::string> controller;
  std::optional<ResumeAuthorization> resume;
  std::optional<ProtectedScope> scope;

  bool lease_live(const qz_base::Clock& clock) const noexcept {
    if (!organization_lease) return true;
    try {
      return since(organization_lease->issued, clock) < organization_lease->lease;
    } catch (...) {
      return false;
    }
  }

  bool window_usable(const qz_base::Clock& clock) const noexcept {
    if (!running || consumed || !lease_live(clock)) return false;
    try {
      return since(created, clock) < lifetime;
    } catch (...) {
      return false;
    }
  }

  void window_check(const qz_base::Clock& clock) const {
    if (!window_usable(clock)) refuse("support window unavailable");
  }

  void controller_rule(const std::string& attempt_id) const {
    if (managed_required) {
      if (!controller || *controller != attempt_id) refuse("support controller not authorized");
    } else if (controller && *controller != attempt_id) {
      refuse("support controller changed");
    }
  }

  void drop_attempts_and_permits() {
    attempts.clear();
    for (auto& [id, permit] : permits) permit.secret.wipe();
    permits.clear();
  }

  // Takes the admission away, closing its connection and wiping its secret.
  void end_admission(std::string_view reason) {
    if (!resume) return;
    close_connection(resume->connection, reason);
    resume->secret.wipe();
    resume.reset();
  }

  bool approved_session_live(const qz_base::Clock& clock) const noexcept {
    if (!running || !lease_live(clock) || !consumed || !resume || !resume->approved) return false;
    return resume->active || (resume->reconnect && resume->reconnect->live(clock));
  }

  void record_disconnect(std::uint64_t generation, bool reconnect_allowed, const std::optional<Deadline>& deadline) {
    if (!resume || resume->generation != generation || !resume->active) return;
    if (running && reconnect_allowed && resume->approved && deadline) {
      resume->active = false;
      resume->connection.reset();
      resume->reconnect = deadline;
    } else {
      resume->secret.wipe();
      resume.reset();
    }
  }
};

struct HostWindow::Cell {
  mutable std::mutex mu;
  bool unusable = false;
  State state;
  std::function<void()> fault;
};

template <class F>
decltype(auto) HostWindow::locked(F&& body) const {
  std::lock_guard lock(cell_->mu);
  if (cell_->unusable) refuse("support state unavailable");
  try {
    if (cell_->fault) cell_->fault();
    return body(cell_->state);
  } catch (const qz_base::Error&) {
    throw;
  } catch (...) {
    cell_->unusable = true;
    refuse("support state unavailable");
  }
}

namespace {

// The watcher of one admitted connection. It holds the state only weakly: once the window is
// gone it does nothing.
boost::asio::awaitable<void> watch_disconnect(std::weak_ptr<HostWindow::Cell> weak, qz_net::quic::Connection connection,
                                              std::uint64_t generation, qz_base::Clock* clock);

}  // namespace

HostWindow::HostWindow(WindowBinding binding, Key32 fingerprint, WindowOptions options)
    : binding_(std::move(binding)), fingerprint_(fingerprint), options_(std::move(options)),
      cell_(std::make_shared<Cell>()) {}

HostWindow::~HostWindow() { stop(); }

std::shared_ptr<HostWindow> HostWindow::create(WindowBinding binding, std::span<const std::uint8_t> password,
                                               Key32 host_fingerprint, WindowOptions options) {
  if (!support_runtime::valid_window_password(password)) refuse("invalid support password format");
  for (const std::string* s : {&binding.environment, &binding.public_id, &binding.installation_id, &binding.window_id}) {
    if (!valid_identity(*s)) refuse("invalid support identity");
  }
  std::shared_ptr<HostWindow> window(new HostWindow(std::move(binding), host_fingerprint, std::move(options)));
  const WindowBinding& b = window->binding_;
  window->setup_ = opaque::ServerSetup::generate();
  // The password is registered here and not kept: only the password file stays.
  const opaque::Identities ids{text(b.window_id), crypto::Bytes(b.installation_public_key)};
  const auto registration = opaque::client_registration_start(password);
  const auto response = opaque::server_registration_response(window->setup_, registration.request, text(b.window_id));
  window->record_ = opaque::client_registration_finish(password, registration, response, ids, window->options_.stretch).record;
  window->cell_->state.created = ClockSample::now(*window->options_.clock);
  return window;
}

void HostWindow::set_approval_gate(std::shared_ptr<host_approval::Gate> gate) {
  std::lock_guard lock(cell_->mu);
  gate_ = std::move(gate);
}

std::shared_ptr<host_approval::Gate> HostWindow::approval_gate() const {
  std::lock_guard lock(cell_->mu);
  return gate_;
}

HostChallenge HostWindow::begin(const ViewerAttempt& attempt, std::span<const std::uint8_t> ke1) {
  AuthContext context{1, binding_, attempt};
  const ByteString canonical = context.bytes();
  const qz_base::Clock& clock = *options_.clock;
  return locked([&](State& s) {
    s.window_check(clock);
    if (s.controller) refuse("support controller already selected");
    std::erase_if(s.attempts, [&](const auto& e) { return !e.second.deadline.live(clock); });
    // Secrets wipe themselves as they go.
    std::erase_if(s.permits, [&](const auto& e) { return !e.second.deadline.live(clock); });
    const qz_base::Instant now = clock.now();
    while (!s.retry_history.empty() && now - s.retry_history.front() >= kRetryWindow) s.retry_history.pop_front();
    if (s.retry_history.size() >= kRetryLimit) refuse("support authentication retry limit");
    if (s.attempts.size() + s.permits.size() >= kBusyLimit) refuse("support authentication busy");
    if (s.attempts.count(attempt.attempt_id) || s.permits.count(attempt.attempt_id)) refuse("duplicate support attempt");
    s.retry_history.push_back(now);

    const opaque::Identities ids{text(binding_.window_id), crypto::Bytes(binding_.installation_public_key)};
    const crypto::Bytes record = record_.span();
    auto [login, ke2] = opaque::server_login_start(setup_, &record, ke1, text(binding_.window_id), ids, canonical);
    s.attempts.emplace(attempt.attempt_id, PendingLogin{context, std::move(login), Deadline::start(kAttemptLimit, clock)});
    return HostChallenge{std::move(context), std::move(ke2)};
  });
}

FinishResult HostWindow::finish_with_viewer_payload(const std::string& attempt_id, std::span<const std::uint8_t> ke3,
                                                    const std::optional<SealedDescriptor>& viewer_payload,
                                                    std::span<const std::uint8_t> descriptor) {
  if (descriptor.size() > kMaxDescriptor) refuse("support descriptor too large");
  const qz_base::Clock& clock = *options_.clock;
  return locked([&](State& s) {
    s.window_check(clock);
    auto it = s.attempts.find(attempt_id);
    if (it == s.attempts.end()) refuse("unknown support attempt");
    PendingLogin pending = std::move(it->second);
    s.attempts.erase(it);
    if (!pending.deadline.live(clock)) refuse("support authentication expired");

    const ByteString canonical = pending.context.bytes();
    Secret secret(opaque::server_login_finish(pending.login, ke3));
    FinishResult out;
    if (viewer_payload) {
      if (viewer_payload->ciphertext.size() > kMaxViewerPayloadCiphertext) refuse("support viewer payload too large");
      out.viewer_payload = crypto::open(secret.cipher_for(labels::kPayloadSealing), viewer_payload->nonce, canonical,
                                        viewer_payload->ciphertext);
      if (!out.viewer_payload) refuse("support viewer payload authentication failed");
    }
    crypto::Nonce nonce{};
    crypto::system_random(nonce, "support descriptor encryption failed");
    out.sealed = seal_envelope(secret, pending.context, fingerprint_, descriptor, nonce);
    s.permits.emplace(attempt_id, Permit{std::move(pending.context), std::move(secret),
                                         Deadline::start(kAttemptLimit, clock), nonce, false});
    return out;
  });
}

void HostWindow::select_attempt(const std::string& attempt_id) {
  const qz_base::Clock& clock = *options_.clock;
  locked([&](State& s) {
    s.window_check(clock);
    if (!s.managed_required) refuse("managed authorization not required");
    if (s.controller) refuse("support controller already selected");
    const auto it = s.permits.find(attempt_id);
    if (it == s.permits.end() || !it->second.deadline.live(clock)) refuse("support permit unavailable");
    s.attempts.clear();
    std::erase_if(s.permits, [&](const auto& e) { return e.first != attempt_id; });
    s.controller = attempt_id;
  });
}

SealedDescriptor HostWindow::seal_descriptor_for_permit(const std::string& attempt_id,
                                                        std::span<const std::uint8_t> descriptor) {
  if (descriptor.size() > kMaxDescriptor) refuse("support descriptor too large");
  const qz_base::Clock& clock = *options_.clock;
  return locked([&](State& s) {
    s.window_check(clock);
    s.controller_rule(attempt_id);
    const auto it = s.permits.find(attempt_id);
    if (it == s.permits.end()) refuse("support permit unavailable");
    Permit& permit = it->second;
    if (!permit.deadline.live(clock)) refuse("support permit expired");
    if (permit.finalized) refuse("support descriptor already finalized");
    crypto::Nonce nonce = permit.nonce;
    nonce[0] ^= 1;
    SealedDescriptor out = seal_envelope(permit.secret, permit.context, fingerprint_, descriptor, nonce);
    permit.finalized = true;
    return out;
  });
}

AdmissionOutcome HostWindow::admit(const AdmissionProof& proof, const Key32& exporter_value,
                                   const std::optional<qz_net::quic::Connection>& connection) {
  const qz_base::Clock& clock = *options_.clock;
  AdmissionOutcome outcome = locked([&](State& s) {
    if (!s.running || !s.lease_live(clock)) refuse("support window stopped");
    const bool reconnect = s.consumed;
    const AuthContext* context = nullptr;
    const Secret* secret = nullptr;
    if (!reconnect) {
      s.window_check(clock);
      s.controller_rule(proof.attempt_id);
      const auto it = s.permits.find(proof.attempt_id);
      if (it == s.permits.end()) refuse("unknown support permit");
      if (!it->second.deadline.live(clock)) refuse("support permit expired");
      context = &it->second.context;
      secret = &it->second.secret;
    } else {
      if (!s.resume) refuse("support reconnect unavailable");
      if (!s.resume->approved || s.resume->active) refuse("support connection already active or not approved");
      if (!s.resume->reconnect || !s.resume->reconnect->live(clock)) refuse("support reconnect expired");
      if (crypto::equal_in_constant_time(exporter_value, s.resume->exporter)) {
        refuse("support reconnect requires a fresh channel");
      }
      if (proof.attempt_id != s.resume->context.viewer.attempt_id) refuse("support reconnect viewer changed");
      context = &s.resume->context;
      secret = &s.resume->secret;
    }
    const ByteString transcript = admission_transcript(*context, fingerprint_, exporter_value);
    secret->verify(labels::kViewerProof, transcript, proof.mac);
    if (!crypto::verify_signature(context->viewer.viewer_public_key, transcript, proof.signature)) {
      refuse("support viewer signature rejected");
    }
    AdmissionOutcome out;
    out.reply_mac = secret->mac(labels::kHostReply, transcript);
    out.viewer_public_key = context->viewer.viewer_public_key;
    out.reconnect = reconnect;
    if (!reconnect) {
      auto node = s.permits.extract(proof.attempt_id);
      s.consumed = true;
      s.drop_attempts_and_permits();
      ResumeAuthorization resume;
      resume.context = std::move(node.mapped().context);
      resume.secret = std::move(node.mapped().secret);
      resume.connection = connection;
      resume.exporter = exporter_value;
      s.resume = std::move(resume);
    } else {
      if (s.resume->generation == std::numeric_limits<std::uint64_t>::max()) {
        refuse("support reconnect generation exhausted");
      }
      s.resume->generation += 1;
      s.resume->active = true;
      s.resume->connection = connection;
      s.resume->exporter = exporter_value;
      s.resume->reconnect.reset();
    }
    out.generation = s.resume->generation;
    return out;
  });
  if (connection && options_.runtime) {
    options_.runtime->spawn("qz-support-watch", watch_disconnect(cell_, *connection, outcome.generation, options_.clock))
        .detach();
  }
  return outcome;
}

void HostWindow::approve_admission(std::uint64_t generation) {
  const qz_base::Clock& clock = *options_.clock;
  locked([&](State& s) {
    if (!s.running || !s.lease_live(clock)) refuse("support stopped during approval");
    if (!s.resume) refuse("support admission cancelled");
    if (!s.resume->active || s.resume->generation != generation) refuse("support admission replaced");
    s.resume->approved = true;
  });
}

void HostWindow::limit_lifetime(Duration duration) {
  const qz_base::Clock& clock = *options_.clock;
  locked([&](State& s) {
    if (s.consumed || !s.attempts.empty() || !s.permits.empty()) refuse("support window already in use");
    if (duration <= Duration::zero()) refuse("support window expired during startup");
    const Duration used = since(s.created, clock);
    const Duration limit = used > Duration::max() - duration ? Duration::max() : used + duration;
    s.lifetime = std::min(s.lifetime, limit);
    s.window_check(clock);
  });
}

bool HostWindow::unused_window_expired() const {
  const qz_base::Clock& clock = *options_.clock;
  std::lock_guard lock(cell_->mu);
  if (cell_->unusable) return true;
  const State& s = cell_->state;
  if (s.consumed) return false;
  try {
    return since(s.created, clock) >= s.lifetime;
  } catch (...) {
    return true;
  }
}

bool HostWindow::accepting_new_sessions() const {
  std::lock_guard lock(cell_->mu);
  return !cell_->unusable && cell_->state.window_usable(*options_.clock);
}

bool HostWindow::consumed_session_finished() const {
  const qz_base::Clock& clock = *options_.clock;
  std::lock_guard lock(cell_->mu);
  if (cell_->unusable) return true;
  const State& s = cell_->state;
  if (!s.consumed) return false;
  if (!s.resume) return true;
  if (s.resume->active) return false;
  return !s.resume->reconnect || !s.resume->reconnect->live(clock);
}

bool HostWindow::is_stopped() const {
  std::lock_guard lock(cell_->mu);
  return cell_->unusable || !cell_->state.running || !cell_->state.lease_live(*options_.clock);
}

bool HostWindow::admission_on(const qz_net::quic::Connection& connection) const {
  std::lock_guard lock(cell_->mu);
  if (cell_->unusable) return false;
  const State& s = cell_->state;
  return s.resume && s.resume->connection && *s.resume->connection == connection;
}

bool HostWindow::retire_if_idle() {
  const qz_base::Clock& clock = *options_.clock;
  std::lock_guard lock(cell_->mu);
  if (cell_->unusable) return false;
  State& s = cell_->state;
  if (s.approved_session_live(clock)) return true;
  s.running = false;
  s.drop_attempts_and_permits();
  s.controller.reset();
  s.end_admission("support admission retired");
  return false;
}

void HostWindow::stop() noexcept {
  std::lock_guard lock(cell_->mu);
  if (cell_->unusable) return;
  State& s = cell_->state;
  s.running = false;
  s.drop_attempts_and_permits();
  s.controller.reset();
  s.end_admission("support stopped");
}

void HostWindow::set_connection_observer(ConnectionObserver observer) {
  std::lock_guard lock(cell_->mu);
  observer_ = std::move(observer);
}

void HostWindow::report_connected() {
  const qz_base::Clock& clock = *options_.clock;
  ConnectionObserver observer;
  std::uint64_t generation = 0;
  std::optional<qz_net::quic::Connection> connection;
  {
    std::lock_guard lock(cell_->mu);
    if (!observer_ || cell_->unusable) return;
    const State& s = cell_->state;
    if (!s.running || !s.lease_live(clock) || !s.resume || !s.resume->active || !s.resume->approved ||
        !s.resume->connection || s.resume->connection->close_reason()) {
      return;
    }
    generation = s.resume->generation;
    connection = s.resume->connection;
    observer = observer_;
  }
  observer(generation, *connection);
}

void HostWindow::require_managed_authorization() {
  const qz_base::Clock& clock = *options_.clock;
  locked([&](State& s) {
    s.window_check(clock);
    if (!s.attempts.empty() || !s.permits.empty() || s.resume) refuse("support window already in use");
    s.managed_required = true;
  });
}

void HostWindow::renew_organization_authority_at(ClockSample issued, Duration lease) {
  if (lease <= Duration::zero() || lease > kMaxOrganizationLease) refuse("invalid organization lease");
  const qz_base::Clock& clock = *options_.clock;
  locked([&](State& s) {
    if (!s.running || !s.lease_live(clock)) refuse("organization lease expired");
    if (since(issued, clock) >= lease) refuse("organization lease expired");
    s.organization_lease = OrganizationLease{issued, lease};
  });
}

void HostWindow::bind_protected_scope(const ScopePolicy& policy, std::uint64_t scope_id, std::uint32_t scope_check,
                                      std::function<bool()> desktop_check) {
  if (scope_id == 0 || scope_check == 0) refuse("invalid attended runtime scope");
  if (desktop_check && !desktop_check()) refuse("attended desktop unavailable");
  if (!crypto::equal_in_constant_time(policy.host_fingerprint, fingerprint_)) {
    refuse("managed host fingerprint does not match the loaded host identity");
  }
  locked([&](State& s) {
    if (s.scope || s.consumed || !s.attempts.empty()) refuse("attended scope already bound");
    s.scope = ProtectedScope{policy.first_identity, policy.second_identity, std::nullopt, nullptr, scope_id,
                             std::move(desktop_check)};
  });
}

void HostWindow::set_broker_signer(std::shared_ptr<const support_runtime::BrokerProofSigner> signer) {
  std::lock_guard lock(cell_->mu);
  if (cell_->unusable) refuse("attended state unavailable");
  State& s = cell_->state;
  if (!s.scope) refuse("attended protected scope missing");
  if (s.scope->signer) refuse("attended broker signer already set");
  s.scope->signer = std::move(signer);
}

void HostWindow::bind_broker_request(std::span<const std::uint8_t> request) {
  std::lock_guard lock(cell_->mu);
  if (cell_->unusable) refuse("attended state unavailable");
  State& s = cell_->state;
  if (!s.scope) return;
  if (s.scope->broker_request) refuse("attended broker request already bound");
  s.scope->broker_request = ByteString(request.begin(), request.end());
}

void HostWindow::inject_fault_for_tests(std::function<void()> fault) {
  std::lock_guard lock(cell_->mu);
  cell_->fault = std::move(fault);
}

bool HostWindow::broker_request_bound() const {
  std::lock_guard lock(cell_->mu);
  return cell_->state.scope && cell_->state.scope->broker_request.has_value();
}

namespace {

// One connection's attended admission, held only weakly: every proof checks afresh that the
// window, its scope, its lease and this very admission are still there.
class WindowView final : public support_session::AuthenticatedSupportView::Source {
 public:
  WindowView(std::weak_ptr<HostWindow::Cell> cell, qz_net::quic::Connection connection, std::uint64_t generation,
             Key32 exporter, std::string label, std::string binding, const qz_base::Clock& clock)
      : cell_(std::move(cell)), connection_(std::move(connection)), generation_(generation), exporter_(exporter),
        label_(std::move(label)), binding_(std::move(binding)), clock_(&clock) {}

  support_session::AttendedProof live_proof() const override {
    if (connection_.close_reason()) refuse("attended channel closed");
    const auto cell = cell_.lock();
    if (!cell) refuse("attended window removed");
    std::lock_guard lock(cell->mu);
    if (cell->unusable) refuse("attended state unavailable");
    HostWindow::State& s = cell->state;
    if (!s.running || !s.lease_live(*clock_)) refuse("attended authority expired");
    if (!s.scope) refuse("attended protected scope missing");
    if (s.scope->desktop_check && !s.scope->desktop_check()) {
      s.running = false;
      connection_.close(3, "attended desktop unavailable");
      refuse("attended desktop unavailable");
    }
    if (!s.resume) refuse("attended admission revoked");
    const ResumeAuthorization& r = *s.resume;
    const bool current = s.managed_required && s.controller && *s.controller == r.context.viewer.attempt_id &&
                         r.active && r.approved && r.generation == generation_ &&
                         crypto::equal_in_constant_time(r.exporter, exporter_) && r.connection &&
                         *r.connection == connection_;
    if (!current) refuse("attended admission replaced");
    if (!s.organization_lease) refuse("attended organization lease missing");
    const Duration elapsed = since(s.organization_lease->issued, *clock_);
    if (s.organization_lease->lease <= elapsed) refuse("attended organization lease expired");
    const Duration remaining = s.organization_lease->lease - elapsed;

    support_session::AttendedProof proof;
    proof.identifier = label_;
    proof.workspace_scope = s.scope->first_identity;
    proof.host_scope = s.scope->second_identity;
    proof.channel_binding = binding_;
    proof.remaining = remaining;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
    const std::int64_t now = clock_->unix_ms();
    proof.expires_at_ms = now > std::numeric_limits<std::int64_t>::max() - ms ? std::numeric_limits<std::int64_t>::max()
                                                                            : now + ms;
    return proof;
  }

 private:
  std::weak_ptr<HostWindow::Cell> cell_;
  qz_net::quic::Connection connection_;
  std::uint64_t generation_;
  Key32 exporter_;
  std::string label_;
  // The connection's channel binding never changes: it is derived once, when the view is made.
  std::string binding_;
  const qz_base::Clock* clock_;
};

}  // namespace

boost::asio::awaitable<support_session::AuthenticatedSupportView> HostWindow::authenticated_view(
    qz_net::quic::Connection connection) const {
  const std::uint64_t generation = locked([&](const State& s) {
    if (!s.resume) refuse("attended admission missing");
    return s.resume->generation;
  });
  const Key32 exporter_value = co_await exporter(connection);
  const std::uint64_t scope_id = locked([&](const State& s) {
    if (!s.scope) refuse("attended protected scope missing");
    return s.scope->id;
  });
  std::string binding = co_await managed_session::channel_binding(connection);
  const std::string label = fmt::format("support:{}:{}:{}", binding_.window_id, scope_id, generation);
  auto source = std::make_shared<const WindowView>(cell_, std::move(connection), generation, exporter_value, label,
                                                   std::move(binding), *options_.clock);
  support_session::AuthenticatedSupportView view(source);
  (void)view.live_proof();
  co_return view;
}

namespace {

boost::asio::awaitable<void> watch_disconnect(std::weak_ptr<HostWindow::Cell> weak, qz_net::quic::Connection connection,
                                              std::uint64_t generation, qz_base::Clock* clock) {
  const qz_net::quic::ConnectionError reason = co_await connection.closed();
  connection = {};
  using qz_net::quic::CloseKind;
  const bool local = reason.kind() == CloseKind::LocallyClosed || reason.kind() == CloseKind::LocalError ||
                     reason.kind() == CloseKind::EndpointClosed;
  std::optional<Deadline> deadline;
  try {
    deadline = Deadline::start(kReconnectGrace, *clock);
  } catch (const std::exception&) {
  }
  if (auto cell = weak.lock()) {
    std::lock_guard lock(cell->mu);
    if (!cell->unusable) cell->state.record_disconnect(generation, !local, deadline);
  }
  co_await clock->sleep_until(clock->now() + kReconnectGrace);
  if (auto cell = weak.lock()) {
    std::lock_guard lock(cell->mu);
    auto& resume = cell->state.resume;
    if (!cell->unusable && resume && resume->generation == generation && !resume->active &&
        (!resume->reconnect || !resume->reconnect->live(*clock))) {
      resume->secret.wipe();
      resume.reset();
    }
  }
}

}  // namespace

}  // namespace qz_stream::support_auth
