#include "client/session/reconnect.hpp"

#include <limits>

#include <fmt/format.h>

#include "client/connect/reach.hpp"
#include "net/quic/error.hpp"

namespace qz_client::reconnect {

namespace quic = qz_net::quic;

bool retryable_close(const qz_base::Error& error) {
  const auto* c = qz_base::find<quic::ConnectionError>(error);
  if (c == nullptr) return false;
  switch (c->kind()) {
    case quic::CloseKind::Reset:
    case quic::CloseKind::TimedOut: return true;
    case quic::CloseKind::ApplicationClosed: return c->code() == kDesktopHandoffCode;
    default: return false;
  }
}

bool retry_disconnect(const qz_base::Error& error, const Situation& s) {
  if (!retryable_close(error)) return false;
  if (s.support) return s.support_resume_available;
  if (!s.can_rediscover) return false;
  return s.team || s.reconnects < kDirectoryReconnects;
}

Decision decide(const qz_base::Error& error, const Situation& s) {
  Decision d;
  d.reconnects = s.reconnects;
  if (retry_disconnect(error, s)) {
    d.reconnect = true;
    if (d.reconnects < std::numeric_limits<std::uint32_t>::max()) ++d.reconnects;
    d.line = s.support ? std::string("support connection lost; attempting short reconnect")
                       : fmt::format("network path lost; reconnecting ({}/2)", d.reconnects);
    return d;
  }
  const auto* c = qz_base::find<quic::ConnectionError>(error);
  // This side closed it (the window went): the session is over, not lost.
  if (c != nullptr && c->kind() == quic::CloseKind::LocallyClosed) return d;
  if (s.support) {
    const bool host_failure = c != nullptr && c->kind() == quic::CloseKind::ApplicationClosed && c->code() >= 1 &&
                              c->code() <= 3;
    if (!host_failure) d.support_end = "support reconnect expired; ask the host for a new support window";
  }
  return d;
}

std::optional<std::string> final_dial_context(const qz_base::Error& failure, bool support, bool start_on_relay) {
  const bool dial_failed = !qz_net::reach::kind_name(failure).empty() ||
                           qz_base::has<qz_net::reach::HostDesktopUnavailable>(failure);
  if (support && !dial_failed) return std::nullopt;
  return std::string(start_on_relay ? "relay diagnostic connection failed"
                                    : "direct connection failed; retry after checking that the host is online "
                                      "and its direct address is reachable");
}

}  // namespace qz_client::reconnect
