#include "client/session/recovery.hpp"

#include "client/connect/reach.hpp"
#include "net/quic/error.hpp"

namespace qz_client::recovery {

std::optional<std::chrono::nanoseconds> recovery_grace_remaining(std::chrono::steady_clock::time_point start,
                                                                 std::chrono::steady_clock::time_point now) {
  const auto left = std::chrono::nanoseconds(kGrace) - (now - start);
  if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return left;
}

bool host_desktop_unavailable_error(const qz_base::Error& error) {
  // A stream read or write on a connection the host closed carries that close as its cause, so
  // one walk down the chain finds it however deep it sits.
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    if (dynamic_cast<const qz_net::reach::HostDesktopUnavailable*>(e)) return true;
    if (const auto* closed = dynamic_cast<const qz_net::quic::ConnectionError*>(e)) {
      if (closed->kind() == qz_net::quic::CloseKind::ApplicationClosed && closed->code() == kDesktopUnavailableCode) {
        return true;
      }
    }
  }
  return false;
}

namespace {

namespace quic = qz_net::quic;

bool peer_closed_with(const quic::ConnectionError& reason, std::uint64_t code) {
  return reason.kind() == quic::CloseKind::ApplicationClosed && reason.code() == code;
}

}  // namespace

bool DesktopRecovery::observe_close(bool enabled, const quic::ConnectionError& reason, qz_base::Instant now) {
  if (!enabled || !peer_closed_with(reason, kDesktopRecoveryCode)) return false;
  if (!start_) start_ = now;
  return true;
}

bool DesktopRecovery::observe_error(bool enabled, const qz_base::Error& error, qz_base::Instant now) {
  if (!enabled) return false;
  // Stream reads and writes on a closed connection carry the close as their cause.
  for (const qz_base::Error* e = &error; e != nullptr; e = e->source()) {
    const auto* closed = dynamic_cast<const quic::ConnectionError*>(e);
    if (closed && peer_closed_with(*closed, kDesktopRecoveryCode)) {
      if (!start_) start_ = now;
      return true;
    }
  }
  return false;
}

std::optional<std::chrono::nanoseconds> DesktopRecovery::retry_close(const quic::ConnectionError& reason,
                                                                    qz_base::Instant now) const {
  if (!start_ || !peer_closed_with(reason, kDesktopUnavailableCode)) return std::nullopt;
  return recovery_grace_remaining(*start_, now);
}

std::optional<std::chrono::nanoseconds> DesktopRecovery::retry_unavailable(const qz_base::Error& error,
                                                                          qz_base::Instant now) const {
  if (!start_ || !host_desktop_unavailable_error(error)) return std::nullopt;
  return recovery_grace_remaining(*start_, now);
}

std::optional<std::chrono::nanoseconds> DesktopRecovery::remaining(qz_base::Instant now) const {
  if (!start_) return std::nullopt;
  if (auto left = recovery_grace_remaining(*start_, now)) return left;
  throw DesktopRecoveryExpired();
}

std::chrono::nanoseconds DesktopRecovery::require_remaining(qz_base::Instant now) const {
  if (!start_) throw qz_base::Error("authenticated desktop recovery marker missing");
  return *remaining(now);
}

std::optional<qz_base::Instant> DesktopRecovery::deadline() const {
  if (!start_) return std::nullopt;
  return *start_ + kGrace;
}

bool retryable_recovery_connect_error(const qz_base::Error& error) {
  namespace reach = qz_net::reach;
  return qz_base::has<reach::ConnectUnavailable>(error) && !qz_base::has<reach::HostIdentityChanged>(error) &&
         !qz_base::has<reach::HandshakeRejected>(error) && !host_desktop_unavailable_error(error);
}

bool support_session_still_served(const qz_base::Error& error) {
  // The close reason reaches the race only as text; the wire string is the host's own.
  return qz_base::has<qz_net::reach::HostRefused>(error) &&
         error.chain().find("code 3, reason \"support session already active\"") != std::string::npos;
}

}  // namespace qz_client::recovery
