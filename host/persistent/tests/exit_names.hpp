// The name of each way a persistent viewer's connection body ends, for the tests' messages and
// tables.
#pragma once

#include <string_view>

#include "host/persistent/exit.hpp"

namespace qz_host::linux_persistent::persistent {

inline std::string_view exit_name(ExitKind kind) {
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

}  // namespace qz_host::linux_persistent::persistent
