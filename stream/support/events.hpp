// What a support child tells its launcher: one-line JSON events on standard output, attended
// events tagged with their window's generation, lifecycle audit lines on standard error, and the
// codes read back from an error's chain for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace qz_stream::support_runtime {

// ---- start-up failure categories ----------------------------------------------------------------

enum class StartupCode : std::uint8_t {
  configuration,
  host_identity,
  installation_identity,
  enrollment,
  organization_credentials,
  protected_service_unavailable,
  protected_console_unavailable,
  protected_local_approval_unavailable,
  organization_authority,
  organization_transport,
  organization_denied,  // with a status
  organization_response,
  preparation,
  host_startup,
  screen_capture_permission,
  directory_transport,
  directory_denied,  // with a status
  directory_response,
};

struct StartupFailureCode {
  StartupCode code = StartupCode::preparation;
  std::uint16_t status = 0;  // only for organization_denied and directory_denied
  friend bool operator==(const StartupFailureCode&, const StartupFailureCode&) = default;

  // "DirectoryDenied { status: 503 }", "Preparation".
  std::string text() const;
  // "\"preparation\"", {"directory_denied":{"status":503}}.
  std::string json() const;
};

// A start-up category carried in an error chain, as the error itself or as a context layer over
// its cause. It displays as the category's text form.
class SupportStartupFailure : public qz_base::ErrorType<SupportStartupFailure> {
 public:
  explicit SupportStartupFailure(StartupFailureCode code) : ErrorType(code.text()), code_(code) {}
  SupportStartupFailure(StartupFailureCode code, const qz_base::Error& cause)
      : ErrorType(code.text(), cause), code_(code) {}
  const StartupFailureCode& code() const noexcept { return code_; }

 private:
  StartupFailureCode code_;
};

// ---- audit codes ------------------------------------------------------------------------------------

enum class AuditKind : std::uint8_t {
  lease_expired,
  lease_clock_unavailable,
  lease_deadline_elapsed,
  grant_receipt_invalid,
  grant_scope_changed,
  admission_expired,
  host_stopped,
  http_timeout,
  network_connect,
  organization_denied,  // with a status
  category,             // with a start-up code
  other,
};

struct AuditCode {
  AuditKind kind = AuditKind::other;
  std::uint16_t status = 0;
  StartupFailureCode category;
  friend bool operator==(const AuditCode&, const AuditCode&) = default;

  std::string text() const;
  std::string json() const;
};

class FailureAuditCode : public qz_base::ErrorType<FailureAuditCode> {
 public:
  explicit FailureAuditCode(AuditCode code) : ErrorType(code.text()), code_(code) {}
  FailureAuditCode(AuditCode code, const qz_base::Error& cause) : ErrorType(code.text(), cause), code_(code) {}
  const AuditCode& code() const noexcept { return code_; }

 private:
  AuditCode code_;
};

StartupFailureCode startup_failure_code(const qz_base::Error& error);
AuditCode failure_audit_code(const qz_base::Error& error);

// ---- phases -----------------------------------------------------------------------------------------

enum class SupportFailurePhase : std::uint8_t { control, lease_monitor, renewal, mailbox, admission, selected_exchange };
enum class StartupPhase : std::uint8_t {
  binary_verification,
  spawn_and_config_pipe,
  direct_bind,
  relay_bind,
  start_post,
  challenge_wait,
  endpoint_challenge_wait,
  descriptor_wait,
  direct_dial,
  relay_dial,
  final_admission,
};
enum class ViewerStopReason : std::uint8_t {
  explicit_sign_out,
  team_sign_out,
  account_context_changed,
  team_authentication_rejected,
  confirmed_credential_absent,
  runtime_failure,
  owner_dropped,
  unspecified,
};

std::string_view name(SupportFailurePhase phase);
std::string_view name(StartupPhase phase);
std::string_view name(ViewerStopReason reason);

// ---- events -----------------------------------------------------------------------------------------

struct EventIdentity {
  std::string public_id;
};
struct EventReady {
  std::string public_id;
  std::uint64_t expires_at = 0;
};
struct EventConnected {
  std::string public_id;
  bool host_controls_ready = false;
};
struct EventActiveSession {
  std::string public_id;
};
struct EventStopped {};
struct EventFailed {};
struct EventStartupFailed {
  StartupFailureCode code;
};
struct EventRuntimeFailed {
  SupportFailurePhase phase = SupportFailurePhase::control;
  StartupFailureCode code;
};
using SupportEvent = std::variant<EventIdentity, EventReady, EventConnected, EventActiveSession, EventStopped,
                                  EventFailed, EventStartupFailed, EventRuntimeFailed>;

std::string event_json(const SupportEvent& event);

// The event in one JSON text, as a launcher reads a child's line: tagged by `type`, members the
// kind does not have ignored, `host_controls_ready` false when absent. None for anything that
// is not one event (an unknown type, a missing member, a value of the wrong kind or range).
std::optional<SupportEvent> decode_event(std::string_view json);

// "QUENZEL_SUPPORT_EVENT " and the JSON, one line on standard output.
void emit(const SupportEvent& event);
// Generation 0 is emit(); otherwise "QUENZEL_ATTENDED_EVENT " {"generation":N,"event":...}.
void emit_generation(std::uint64_t generation, const SupportEvent& event);

// Emits startup_failed with the error's code when the host runs in support mode.
void report_host_start_failure(const qz_base::Error& error, bool support_mode);

// ---- lifecycle audit records ------------------------------------------------------------------------

struct AuditHostFailure {
  std::uint64_t at_ms = 0;
  SupportFailurePhase phase = SupportFailurePhase::control;
  AuditCode code;
  bool retry = false;  // host_retry instead of host_failure
};

struct ViewerTerminal {
  enum class Kind : std::uint8_t { stopped, failed, startup_failed, runtime_failed } kind = Kind::stopped;
  SupportFailurePhase phase = SupportFailurePhase::control;
  StartupFailureCode code;
};

struct AuditViewerExit {
  std::uint64_t at_ms = 0;
  std::uint64_t elapsed_ms = 0;
  bool success = false;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  bool stop_requested = false;
  std::optional<ViewerStopReason> stop_reason;
  bool connected_seen = false;
  std::optional<ViewerTerminal> terminal;
};

struct AuditStartupPhase {
  std::uint64_t at_ms = 0;
  std::uint32_t pid = 0;
  StartupPhase phase = StartupPhase::binary_verification;
  std::uint64_t elapsed_ms = 0;
  bool completed = false;
};

using LifecycleRecord = std::variant<AuditHostFailure, AuditViewerExit, AuditStartupPhase>;

inline constexpr std::size_t kMaxLifecycleJson = 1023;

// The record's JSON and a newline, or nothing when the JSON is 1024 bytes or longer.
std::optional<std::string> lifecycle_audit_line(const LifecycleRecord& record);
// The bound itself, on a record's JSON: no truncation, the whole line or nothing.
std::optional<std::string> bounded_lifecycle_line(std::string json);

// The host_failure (or host_retry) line on standard error after "QUENZEL_SUPPORT_LIFECYCLE ".
void host_audit_code(SupportFailurePhase phase, const AuditCode& code, bool retry, std::uint64_t at_ms);

// Writes the host_failure line for a running window's failure and gives the runtime_failed
// event to emit: the outermost start-up category of the error, else preparation.
SupportEvent runtime_failure(SupportFailurePhase phase, const qz_base::Error& error);

}  // namespace qz_stream::support_runtime
