// One published support window seen from the admission side: the one-time password's OPAQUE
// registration, the host side of the password proof for any number of viewer attempts, short
// permits with sealed connection descriptors, one admitted viewer with reconnects inside a
// grace period, and the operations that shorten, query, retire, stop and bind the window.
//
// Every operation runs its check-and-change under one lock, the OPAQUE steps included. An
// unexpected failure under the lock (anything but one of our errors) leaves the state unusable
// for good: "support state unavailable". The retry history runs on the monotonic clock, every
// other limit on the boot clock, both read from the injectable clock, so time suspended counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>


#include "base/clock.hpp"
#include "base/lease_clock.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "host/support/attended_view.hpp"
#include "stream/support/crypto.hpp"
#include "stream/support/opaque.hpp"
#include "stream/support/records.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_stream::host_approval {
class Gate;
}
namespace qz_stream::support_runtime {
class BrokerProofSigner;
}

namespace qz_stream::support_auth {

using namespace std::chrono_literals;

inline constexpr qz_base::Duration kWindowLifetime = 600s;
inline constexpr qz_base::Duration kAttemptLimit = 30s;
inline constexpr qz_base::Duration kRetryWindow = 60s;
inline constexpr qz_base::Duration kReconnectGrace = 30s;
inline constexpr qz_base::Duration kMaxOrganizationLease = 30s;
inline constexpr std::size_t kRetryLimit = 10;
inline constexpr std::size_t kBusyLimit = 8;
inline constexpr std::size_t kMaxDescriptor = 8192;
inline constexpr std::size_t kMaxViewerPayloadCiphertext = 1040;

// What the window needs from its surroundings.
struct WindowOptions {
  // Read for every limit; must outlive the window and its watchers.
  qz_base::Clock* clock = &qz_base::default_clock();
  // Where the disconnect watchers of admitted connections run (as its tasks, so that its
  // shutdown ends them). Without it no watcher runs: a closed admission then never offers a
  // reconnect grace and is dropped only by stop or retire_if_idle.
  std::optional<qz_base::RuntimeHandle> runtime;
  // The key-stretching step of the registration (the support suite's Argon2id).
  opaque::Stretch stretch = opaque::stretch_argon2id;
};

struct FinishResult {
  SealedDescriptor sealed;
  std::optional<qz_base::SecretBytes> viewer_payload;
};

struct AdmissionOutcome {
  Key32 reply_mac{};
  Key32 viewer_public_key{};
  std::uint64_t generation = 0;
  bool reconnect = false;
};

// The fields of the Team host policy that a protected scope reads.
struct ScopePolicy {
  Key32 host_fingerprint{};
  std::string first_identity;
  std::string second_identity;
};

using ConnectionObserver = std::function<void(std::uint64_t generation, const qz_net::quic::Connection&)>;

class HostWindow {
 public:
  // "invalid support password format" unless the password is 10 ASCII letters and digits; the
  // binding's identities must pass the canonical-bytes rule. Runs the one Argon2id.
  static std::shared_ptr<HostWindow> create(WindowBinding binding, std::span<const std::uint8_t> password,
                                            Key32 host_fingerprint, WindowOptions options = {});
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  const WindowBinding& binding() const noexcept { return binding_; }
  const Key32& host_fingerprint() const noexcept { return fingerprint_; }

  void set_approval_gate(std::shared_ptr<host_approval::Gate> gate);
  std::shared_ptr<host_approval::Gate> approval_gate() const;

  // ---- password proof ----
  HostChallenge begin(const ViewerAttempt& attempt, std::span<const std::uint8_t> ke1);
  FinishResult finish_with_viewer_payload(const std::string& attempt_id, std::span<const std::uint8_t> ke3,
                                          const std::optional<SealedDescriptor>& viewer_payload,
                                          std::span<const std::uint8_t> descriptor);
  void select_attempt(const std::string& attempt_id);
  SealedDescriptor seal_descriptor_for_permit(const std::string& attempt_id, std::span<const std::uint8_t> descriptor);

  // ---- admission ----
  AdmissionOutcome admit(const AdmissionProof& proof, const Key32& exporter_value,
                         const std::optional<qz_net::quic::Connection>& connection);
  void approve_admission(std::uint64_t generation);

  // ---- lifetime and queries ----
  void limit_lifetime(qz_base::Duration duration);
  bool unused_window_expired() const;
  bool accepting_new_sessions() const;
  bool consumed_session_finished() const;
  bool is_stopped() const;
  // Whether the window's admission is on `connection` (admitted there, or reconnected there).
  bool admission_on(const qz_net::quic::Connection& connection) const;
  bool retire_if_idle();
  void stop() noexcept;
  void set_connection_observer(ConnectionObserver observer);
  void report_connected();

  // ---- organisation and attended binding ----
  void require_managed_authorization();
  void renew_organization_authority_at(lease_clock::ClockSample issued, qz_base::Duration lease);
  void bind_protected_scope(const ScopePolicy& policy, std::uint64_t scope_id, std::uint32_t scope_check,
                            std::function<bool()> desktop_check);
  void set_broker_signer(std::shared_ptr<const support_runtime::BrokerProofSigner> signer);
  void bind_broker_request(std::span<const std::uint8_t> request);
  // The view of this connection's attended admission that the persistent host re-checks the
  // viewer through for as long as it serves it; its first live proof is taken here.
  boost::asio::awaitable<support_session::AuthenticatedSupportView> authenticated_view(
      qz_net::quic::Connection connection) const;

  // Tests: called at the start of every locked section; a throw that is not one of our errors
  // stands for an unexpected failure.
  void inject_fault_for_tests(std::function<void()> fault);
  // Tests: whether a bound scope holds a broker request.
  bool broker_request_bound() const;

  struct State;
  struct Cell;

 private:
  HostWindow(WindowBinding binding, Key32 fingerprint, WindowOptions options);

  template <class F>
  decltype(auto) locked(F&& body) const;

  WindowBinding binding_;
  Key32 fingerprint_{};
  WindowOptions options_;
  opaque::ServerSetup setup_;
  qz_base::SecretBytes record_;
  std::shared_ptr<Cell> cell_;
  // Under the cell's lock.
  std::shared_ptr<host_approval::Gate> gate_;
  ConnectionObserver observer_;
};

}  // namespace qz_stream::support_auth
