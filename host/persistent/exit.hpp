// Why a persistent viewer's connection body ended. The connection task finds the value anywhere
// in the error chain and picks the close reason the viewer sees from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qz_host::linux_persistent::persistent {

enum class ExitKind : std::uint8_t {
  QueueTimeout = 0,
  InputControl = 1,
  BrokerMedia = 2,
  BrokerEvents = 3,
  EncoderRecoveryExhausted = 4,
  AuthorityRevoked = 5,
  NonmonotonicEpoch = 6,
  UnavailableLiveEpoch = 7,
  BrokerCommand = 8,
  AnnounceFailure = 9,
  SenderClosed = 10,
};

// "persistent capture ended", with the underlying error (if any) as its cause.
class PersistentExit : public qz_base::ErrorType<PersistentExit> {
 public:
  explicit PersistentExit(ExitKind kind);
  PersistentExit(ExitKind kind, const qz_base::Error& cause);
  ExitKind kind() const { return kind_; }

 private:
  ExitKind kind_;
};

// The close reason (application code 3) for a serving error: by its exit kind, and "persistent
// capture unavailable" for an error without one.
std::string_view close_reason(const qz_base::Error& error);

}  // namespace qz_host::linux_persistent::persistent
