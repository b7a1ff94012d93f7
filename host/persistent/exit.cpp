/*
 * Builds the error that ends a connection, with the same message for each kind, and turns the kind
 * it carries into the close text.
 */
#include "host/persistent/exit.hpp"

namespace qz_host::linux_persistent::persistent {

namespace {
constexpr std::string_view kEnded = "persistent capture ended";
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
    // AuthorityRevoked, BrokerCommand and the other kinds without a case share the text used for
    // errors that carry no kind, so the close reason does not tell them apart.
    default: return "persistent capture unavailable";
  }
}

}  // namespace qz_host::linux_persistent::persistent
