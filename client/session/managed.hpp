// Admission on each connection of a session with a Team host: a fresh grant, the host's
// acknowledgement and, when asked, the local approval, before any media. What may be retried
// with a fresh grant, and for how long, is decided here from the failure's kind:
//   - before any lease was held: controller transport failures and a host close with 76, for
//     30 s from the first of them;
//   - once a lease was held: interrupted acknowledgements, step time-outs, transport failures
//     and host closes with 75 or 76, for 60 s from the first of them.
// Anything else closes the connection with 3 "managed authorization failed".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "client/admission/admission.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_client::linux {

struct ManagedAttempts {
  bool lease_held = false;
  std::optional<qz_base::Instant> initial_start;
  std::optional<qz_base::Instant> recovery_start;
};

enum class Admission { Admitted, Retry };

struct AdmissionStep {
  Admission outcome = Admission::Admitted;
  // Retry: how long to wait before the next attempt (at most 2 s, less when the budget ends
  // sooner).
  std::chrono::nanoseconds pause{0};
};

// Admission on `conn`; Retry when the connection was closed for a new attempt. A failure that
// ends the session is thrown after the connection was closed.
boost::asio::awaitable<AdmissionStep> admit_managed(qz_net::quic::Connection conn,
                                                qz_stream::managed_session::ViewerPolicyRef policy,
                                                ManagedAttempts& attempts,
                                                std::shared_ptr<std::atomic<std::uint8_t>> approval,
                                                qz_base::Clock& clock);

}  // namespace qz_client::linux
