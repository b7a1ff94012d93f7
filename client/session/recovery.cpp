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

bool retryable_recovery_connect_error(const qz_base::Error& error) {
  namespace reach = qz_net::reach;
  return qz_base::has<reach::ConnectUnavailable>(error) && !qz_base::has<reach::HostIdentityChanged>(error) &&
         !qz_base::has<reach::HandshakeRejected>(error) && !host_desktop_unavailable_error(error);
}

}  // namespace qz_client::recovery
