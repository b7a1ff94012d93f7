#include "host/persistent/exit.hpp"

namespace qz_host::linux_persistent::persistent {

namespace {
constexpr std::string_view kEnded = "persistent capture ended";
}

std::string_view exit_name(ExitKind kind) {
  switch (kind) {
    case ExitKind::QueueTimeout: return "QueueTimeout";
    case ExitKind::InputControl: return "InputControl";
    case ExitKind::BrokerMedia: return "BrokerMedia";
    case ExitKind::BrokerEvents: return "BrokerEvents";
    case ExitKind::EncoderRecoveryExhausted: return "EncoderRecoveryExhausted";
    case ExitKind::AuthorityRevoked: return "AuthorityRevoked";
    case ExitKind::NonmonotonicEpoch: return "NonmonotonicEpoch";
    case ExitKind::UnavailableLiveEpoch: return "UnavailableLiveEpoch";
    case ExitKind::BrokerCommand: return "BrokerCommand";
    case ExitKind::AnnounceFailure: return "AnnounceFailure";
    case ExitKind::SenderClosed: return "SenderClosed";
  }
  return "unknown";
}

PersistentExit::PersistentExit(ExitKind kind) : ErrorType(std::string(kEnded)), kind_(kind) {}
PersistentExit::PersistentExit(ExitKind kind, const qz_base::Error& cause)
    : ErrorType(std::string(kEnded), cause), kind_(kind) {}

std::string_view close_reason(const qz_base::Error& error) {
  const auto* exit = qz_base::find<PersistentExit>(error);
  if (!exit) return "persistent capture unavailable";
  switch (exit->kind()) {
    case ExitKind::QueueTimeout: return "persistent queue timeout";
    case ExitKind::InputControl: return "persistent input/control ended";
    case ExitKind::BrokerMedia: return "persistent broker media ended";
    case ExitKind::BrokerEvents: return "persistent broker events ended";
    case ExitKind::EncoderRecoveryExhausted: return "persistent encoder recovery exhausted";
    default: return "persistent capture unavailable";
  }
}

}  // namespace qz_host::linux_persistent::persistent
