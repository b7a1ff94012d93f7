/*
 * Converts support events and lifecycle records to one-line JSON, reads events back from it, and
 * reduces error chains to the codes they carry. Two tables and the name functions tie enum values
 * to their spellings, and both directions of the event format rely on them. An error passes
 * through startup_failure_code or failure_audit_code, becomes a field of an event or record, is
 * formatted by a visitor, and leaves through the log with a prefix that tells the kinds of line
 * apart. Text that cannot be formatted is dropped without disturbing the caller.
 */
#include "stream/support/events.hpp"

#include <array>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "stream/private_files.hpp"
#include "signal/http.hpp"

namespace qz_stream::support_runtime {

namespace {

struct CodeName {
  std::string_view json;
  std::string_view text;
};

// Indexed by the numeric value of StartupCode, so rows must keep the enum's order and a new code
// needs its row at the same position: organization_denied is value 10 and row 10. The json column
// is also searched by decode_code, which turns the row number back into the enum value.
constexpr std::array<CodeName, 18> kStartupNames = {{
    {"configuration", "Configuration"},
    {"host_identity", "HostIdentity"},
    {"installation_identity", "InstallationIdentity"},
    {"enrollment", "Enrollment"},
    {"organization_credentials", "OrganizationCredentials"},
    {"protected_service_unavailable", "ProtectedServiceUnavailable"},
    {"protected_console_unavailable", "ProtectedConsoleUnavailable"},
    {"protected_local_approval_unavailable", "ProtectedLocalApprovalUnavailable"},
    {"organization_authority", "OrganizationAuthority"},
    {"organization_transport", "OrganizationTransport"},
    {"organization_denied", "OrganizationDenied"},
    {"organization_response", "OrganizationResponse"},
    {"preparation", "Preparation"},
    {"host_startup", "HostStartup"},
    {"screen_capture_permission", "ScreenCapturePermission"},
    {"directory_transport", "DirectoryTransport"},
    {"directory_denied", "DirectoryDenied"},
    {"directory_response", "DirectoryResponse"},
}};

// Indexed by AuditKind in the same way, but only for writing; nothing here reads audit codes back.
constexpr std::array<CodeName, 12> kAuditNames = {{
    {"lease_expired", "LeaseExpired"},
    {"lease_clock_unavailable", "LeaseClockUnavailable"},
    {"lease_deadline_elapsed", "LeaseDeadlineElapsed"},
    {"grant_receipt_invalid", "GrantReceiptInvalid"},
    {"grant_scope_changed", "GrantScopeChanged"},
    {"admission_expired", "AdmissionExpired"},
    {"host_stopped", "HostStopped"},
    {"http_timeout", "HttpTimeout"},
    {"network_connect", "NetworkConnect"},
    {"organization_denied", "OrganizationDenied"},
    {"category", "Category"},
    {"other", "Other"},
}};

// Decides both how a code is written and which shape decode_code accepts, so the two sides agree
// on which codes carry a status.
bool has_status(StartupCode code) {
  return code == StartupCode::organization_denied || code == StartupCode::directory_denied;
}

// Returns the text escaped and with its quotes, so format strings place it without quotes of their
// own.
std::string json_string(std::string_view text) { return qz_base::json::encode(std::string(text)); }

std::string maybe(const std::optional<std::int32_t>& v) { return v ? fmt::format("{}", *v) : "null"; }

// The phase is written only for runtime_failed, and the code only for the two kinds that have one.
std::string terminal_json(const ViewerTerminal& t) {
  switch (t.kind) {
    case ViewerTerminal::Kind::stopped: return R"({"kind":"stopped"})";
    case ViewerTerminal::Kind::failed: return R"({"kind":"failed"})";
    case ViewerTerminal::Kind::startup_failed: return fmt::format(R"({{"kind":"startup_failed","code":{}}})", t.code.json());
    case ViewerTerminal::Kind::runtime_failed:
      return fmt::format(R"({{"kind":"runtime_failed","phase":"{}","code":{}}})", name(t.phase), t.code.json());
  }
  return "null";
}

// Visitor with one overload for each alternative of LifecycleRecord. Doubled braces in the format
// strings print as single ones, and absent optional values appear as a bare null rather than being
// left out.
struct RecordJson {
  std::string operator()(const AuditHostFailure& r) const {
    return fmt::format(R"({{"event":"{}","at_ms":{},"phase":"{}","code":{}}})", r.retry ? "host_retry" : "host_failure",
                       r.at_ms, name(r.phase), r.code.json());
  }
  std::string operator()(const AuditViewerExit& r) const {
    return fmt::format(
        R"({{"event":"viewer_exit","at_ms":{},"elapsed_ms":{},"success":{},"exit_code":{},"signal":{},"stop_requested":{},"stop_reason":{},"connected_seen":{},"terminal":{}}})",
        r.at_ms, r.elapsed_ms, r.success, maybe(r.exit_code), maybe(r.signal), r.stop_requested,
        r.stop_reason ? json_string(name(*r.stop_reason)) : "null", r.connected_seen,
        r.terminal ? terminal_json(*r.terminal) : "null");
  }
  std::string operator()(const AuditStartupPhase& r) const {
    return fmt::format(R"({{"event":"startup_phase","at_ms":{},"pid":{},"phase":"{}","elapsed_ms":{},"completed":{}}})",
                       r.at_ms, r.pid, name(r.phase), r.elapsed_ms, r.completed);
  }
};

struct EventJson {
  std::string operator()(const EventIdentity& e) const {
    return fmt::format(R"({{"type":"identity","public_id":{}}})", json_string(e.public_id));
  }
  std::string operator()(const EventReady& e) const {
    return fmt::format(R"({{"type":"ready","public_id":{},"expires_at":{}}})", json_string(e.public_id), e.expires_at);
  }
  // host_controls_ready is written only when true. decode_event reads its absence as false, so the
  // value survives the round trip.
  std::string operator()(const EventConnected& e) const {
    return fmt::format(R"({{"type":"connected","public_id":{}{}}})", json_string(e.public_id),
                       e.host_controls_ready ? R"(,"host_controls_ready":true)" : "");
  }
  std::string operator()(const EventActiveSession& e) const {
    return fmt::format(R"({{"type":"active_session","public_id":{}}})", json_string(e.public_id));
  }
  std::string operator()(const EventStopped&) const { return R"({"type":"stopped"})"; }
  std::string operator()(const EventFailed&) const { return R"({"type":"failed"})"; }
  std::string operator()(const EventStartupFailed& e) const {
    return fmt::format(R"({{"type":"startup_failed","code":{}}})", e.code.json());
  }
  std::string operator()(const EventRuntimeFailed& e) const {
    return fmt::format(R"({{"type":"runtime_failed","phase":"{}","code":{}}})", name(e.phase), e.code.json());
  }
};

}  // namespace

std::string StartupFailureCode::text() const {
  const std::string_view n = kStartupNames[static_cast<std::size_t>(code)].text;
  return has_status(code) ? fmt::format("{} {{ status: {} }}", n, status) : std::string(n);
}

std::string StartupFailureCode::json() const {
  const std::string_view n = kStartupNames[static_cast<std::size_t>(code)].json;
  return has_status(code) ? fmt::format(R"({{"{}":{{"status":{}}}}})", n, status) : fmt::format(R"("{}")", n);
}

std::string AuditCode::text() const {
  const std::string_view n = kAuditNames[static_cast<std::size_t>(kind)].text;
  if (kind == AuditKind::organization_denied) return fmt::format("{} {{ status: {} }}", n, status);
  // Nests the start-up code's own text, as in "Category { code: DirectoryDenied { status: 503 }
  // }".
  if (kind == AuditKind::category) return fmt::format("{} {{ code: {} }}", n, category.text());
  return std::string(n);
}

// Always an object with a kind. The status stands beside the kind here, whereas
// StartupFailureCode::json nests it under the code's name.
std::string AuditCode::json() const {
  const std::string_view n = kAuditNames[static_cast<std::size_t>(kind)].json;
  if (kind == AuditKind::organization_denied) return fmt::format(R"({{"kind":"{}","status":{}}})", n, status);
  if (kind == AuditKind::category) return fmt::format(R"({{"kind":"{}","code":{}}})", n, category.json());
  return fmt::format(R"({{"kind":"{}"}})", n);
}

// Like the other two name functions, indexes by enum value, so the list must follow the enum's
// order. decode_phase matches against these spellings.
std::string_view name(SupportFailurePhase phase) {
  static constexpr std::array<std::string_view, 6> names = {"control",   "lease_monitor", "renewal",
                                                            "mailbox",   "admission",     "selected_exchange"};
  return names[static_cast<std::size_t>(phase)];
}

std::string_view name(StartupPhase phase) {
  static constexpr std::array<std::string_view, 11> names = {
      "binary_verification", "spawn_and_config_pipe", "direct_bind",    "relay_bind",  "start_post",
      "challenge_wait",      "endpoint_challenge_wait", "descriptor_wait", "direct_dial", "relay_dial",
      "final_admission"};
  return names[static_cast<std::size_t>(phase)];
}

std::string_view name(ViewerStopReason reason) {
  static constexpr std::array<std::string_view, 8> names = {
      "explicit_sign_out",           "team_sign_out", "account_context_changed", "team_authentication_rejected",
      "confirmed_credential_absent", "runtime_failure", "owner_dropped",         "unspecified"};
  return names[static_cast<std::size_t>(reason)];
}

// Picks the most telling category of the chain. A specific outermost category wins, while
// enrollment, preparation and host_startup are broad enough to give way to a directory denial with
// status 429 or 503 beneath them. So host_startup over directory_denied 503 gives directory_denied
// 503, but over directory_denied 403 it stays host_startup.
StartupFailureCode startup_failure_code(const qz_base::Error& error) {
  // This goes by message text, so it matches at any depth and whatever the error's type, ahead of
  // every category.
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    if (e->message() == "OrganizationCredentials") return {StartupCode::organization_credentials};
  }
  const auto* outer = qz_base::find<SupportStartupFailure>(error);
  if (outer != nullptr && outer->code().code != StartupCode::enrollment &&
      outer->code().code != StartupCode::preparation && outer->code().code != StartupCode::host_startup) {
    return outer->code();
  }
  // The broker's rate limit and unavailability show through a wrapping category.
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    if (const auto* f = dynamic_cast<const SupportStartupFailure*>(e);
        f != nullptr && f->code().code == StartupCode::directory_denied &&
        (f->code().status == 429 || f->code().status == 503)) {
      return f->code();
    }
  }
  return outer != nullptr ? outer->code() : StartupFailureCode{StartupCode::preparation};
}

// Only the outermost error is tested for a category or an audit code; the chain is searched just
// for HTTP failures. An organization_transport category is held back so that a more exact cause
// can replace it: over an HTTP timeout the result is http_timeout, and without a timeout or
// connect failure it is the category after all. Any other category hides an HTTP cause below it.
AuditCode failure_audit_code(const qz_base::Error& error) {
  bool organization_transport = false;
  if (const auto* f = dynamic_cast<const SupportStartupFailure*>(&error)) {
    if (f->code().code == StartupCode::organization_denied) {
      return {AuditKind::organization_denied, f->code().status, {}};
    }
    if (f->code().code != StartupCode::organization_transport) return {AuditKind::category, 0, f->code()};
    organization_transport = true;
  }
  if (const auto* a = dynamic_cast<const FailureAuditCode*>(&error)) return a->code();
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    const auto* http = dynamic_cast<const qz_signal::http::HttpError*>(e);
    if (http == nullptr) continue;
    if (http->kind() == qz_signal::http::FailureKind::Timeout) return {AuditKind::http_timeout};
    if (http->kind() == qz_signal::http::FailureKind::Connect) return {AuditKind::network_connect};
  }
  if (organization_transport) return {AuditKind::category, 0, {StartupCode::organization_transport}};
  return {AuditKind::other};
}

namespace {

// Accepts the two shapes that StartupFailureCode::json writes: a bare string, or an object whose
// single member is named after the code.
std::optional<StartupFailureCode> decode_code(const qz_base::json::ValueRef& v) {
  std::string_view key;
  std::optional<qz_base::json::ValueRef> body;
  if (v.is_string()) {
    key = v.string_unchecked();
  } else if (v.is_object() && v.size() == 1) {
    const auto member = *v.members().begin();
    key = member.key();
    body = member.value();
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kStartupNames.size(); ++i) {
    if (kStartupNames[i].json != key) continue;
    StartupFailureCode code{static_cast<StartupCode>(i), 0};
    // A status must be present exactly when the code has one: "directory_denied" as a bare string
    // is refused, and so is "preparation" with a body.
    if (has_status(code.code) != body.has_value()) return std::nullopt;
    if (body) {
      const auto status = body->is_object() ? body->find("status") : std::nullopt;
      // The range is checked before narrowing, since 65536 would otherwise become status 0.
      // Requiring uint64 refuses negative numbers and fractions.
      if (!status || status->kind() != qz_base::json::Kind::uint64 || status->u64_unchecked() > 0xFFFF) return std::nullopt;
      code.status = static_cast<std::uint16_t>(status->u64_unchecked());
    }
    return code;
  }
  return std::nullopt;
}

std::optional<SupportFailurePhase> decode_phase(const qz_base::json::ValueRef& v) {
  if (!v.is_string()) return std::nullopt;
  // The bound must match the number of SupportFailurePhase values, because name indexes its list
  // unchecked.
  for (std::uint8_t i = 0; i < 6; ++i) {
    if (name(static_cast<SupportFailurePhase>(i)) == v.string_unchecked()) return static_cast<SupportFailurePhase>(i);
  }
  return std::nullopt;
}

}  // namespace

// Each member's kind is tested before its unchecked accessor is used. Errors thrown while parsing,
// including for input over the limits, end in the catch below and give nothing, as an unknown type
// does.
std::optional<SupportEvent> decode_event(std::string_view json) {
  try {
    const auto doc = qz_base::json::Document::parse(json, {.max_bytes = 16384, .max_depth = 8});
    const auto root = doc.root();
    if (!root.is_object()) return std::nullopt;
    const auto type = root.find("type");
    if (!type || !type->is_string()) return std::nullopt;
    const std::string_view t = type->string_unchecked();
    auto text = [&](std::string_view key) -> std::optional<std::string> {
      const auto v = root.find(key);
      if (!v || !v->is_string()) return std::nullopt;
      // Copied because the view points into the document, which is gone once the function returns.
      return std::string(v->string_unchecked());
    };
    if (t == "identity" || t == "active_session" || t == "connected" || t == "ready") {
      auto id = text("public_id");
      if (!id) return std::nullopt;
      if (t == "identity") return EventIdentity{std::move(*id)};
      if (t == "active_session") return EventActiveSession{std::move(*id)};
      if (t == "connected") {
        bool ready = false;
        if (const auto v = root.find("host_controls_ready")) {
          if (!v->is_bool()) return std::nullopt;
          ready = v->bool_unchecked();
        }
        return EventConnected{std::move(*id), ready};
      }
      const auto expires = root.find("expires_at");
      if (!expires || expires->kind() != qz_base::json::Kind::uint64) return std::nullopt;
      return EventReady{std::move(*id), expires->u64_unchecked()};
    }
    if (t == "stopped") return EventStopped{};
    if (t == "failed") return EventFailed{};
    if (t == "startup_failed" || t == "runtime_failed") {
      const auto code_value = root.find("code");
      const auto code = code_value ? decode_code(*code_value) : std::nullopt;
      if (!code) return std::nullopt;
      if (t == "startup_failed") return EventStartupFailed{*code};
      const auto phase_value = root.find("phase");
      const auto phase = phase_value ? decode_phase(*phase_value) : std::nullopt;
      if (!phase) return std::nullopt;
      return EventRuntimeFailed{*phase, *code};
    }
  } catch (const qz_base::Error&) {
  }
  return std::nullopt;
}

std::string event_json(const SupportEvent& event) { return std::visit(EventJson{}, event); }

// Only the formatting is guarded: an event that cannot be encoded is skipped, since there is no
// valid line to write.
void emit(const SupportEvent& event) {
  std::string line;
  try {
    line = "QUENZEL_SUPPORT_EVENT " + event_json(event);
  } catch (const std::exception&) {
    return;
  }
  qz_base::log::info(line);
}

// Generation 3 with a stopped event gives {"generation":3,"event":{"type":"stopped"}} after the
// prefix.
void emit_generation(std::uint64_t generation, const SupportEvent& event) {
  if (generation == 0) return emit(event);
  std::string line;
  try {
    line = fmt::format(R"(QUENZEL_ATTENDED_EVENT {{"generation":{},"event":{}}})", generation, event_json(event));
  } catch (const std::exception&) {
    return;
  }
  qz_base::log::info(line);
}

void report_host_start_failure(const qz_base::Error& error, bool support_mode) {
  if (support_mode) emit(EventStartupFailed{startup_failure_code(error)});
}

// Nothing comes back both for a record that fails to format and for one that is too long; callers
// can't tell which.
std::optional<std::string> lifecycle_audit_line(const LifecycleRecord& record) {
  std::string json;
  try {
    json = std::visit(RecordJson{}, record);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return bounded_lifecycle_line(std::move(json));
}

// The limit applies before the newline is added, so 1023 bytes of JSON pass and make a line of
// 1024.
std::optional<std::string> bounded_lifecycle_line(std::string json) {
  if (json.size() > kMaxLifecycleJson) return std::nullopt;
  json.push_back('\n');
  return json;
}

// A record without a line is skipped silently. Otherwise the line ends in a newline, so it is not
// empty and size() - 1 can't wrap.
void host_audit_code(SupportFailurePhase phase, const AuditCode& code, bool retry, std::uint64_t at_ms) {
  const auto line = lifecycle_audit_line(AuditHostFailure{at_ms, phase, code, retry});
  if (!line) return;
  // The console writer adds the newline itself and writes the line whole.
  qz_base::log::warn("QUENZEL_SUPPORT_LIFECYCLE " + line->substr(0, line->size() - 1));
}

// The audit line and the event take their codes by different routes and may differ: an HTTP
// timeout without any category is audited as http_timeout, while the event says preparation.
// Unlike startup_failure_code, the event keeps host_startup even over a directory denial with
// status 503.
SupportEvent runtime_failure(SupportFailurePhase phase, const qz_base::Error& error) {
  host_audit_code(phase, failure_audit_code(error), false, qz_stream::host_actions::now_ms());
  const auto* outer = qz_base::find<SupportStartupFailure>(error);
  return EventRuntimeFailed{phase, outer != nullptr ? outer->code() : StartupFailureCode{StartupCode::preparation}};
}

}  // namespace qz_stream::support_runtime
