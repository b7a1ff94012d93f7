// Admission on each connection of a session with a Team host: a fresh grant, the host's
// acknowledgement and, when asked, the local approval, before any media. What may be retried
// with a fresh grant, and for how long, is decided here from the failure's kind:
//   - before any lease was held: controller transport failures and a host close with 76, for
//     30 s from the first of them;
//   - once a lease was held: interrupted acknowledgements, step time-outs, transport failures
//     and host closes with 75 or 76, for 60 s from the first of them.
// Anything else closes the connection with 3 "managed authorization failed". Inside a desktop
// recovery both steps are bounded by what is left of its window, and a desktop handed over or
// not back yet is retried first (closed with 0).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "client/admission/admission.hpp"
#include "client/session/recovery.hpp"
#include "net/quic/endpoint.hpp"

namespace qz_client::linux {

struct ManagedAttempts {
  // The session's desktop-recovery window; a host's 75 counts as a desktop handoff only once a
  // picture was delivered.
  qz_client::recovery::DesktopRecovery recovery;
  bool picture_delivered = false;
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

// The media phase's connection closed (`close`: its close, when the chain holds one). A desktop
// handed over (75, once a picture was delivered) or not back yet (77 inside a running window)
// asks for a reconnect: at once when this close started the window, else after the smaller of
// what it leaves and 2 s. Starts the host-recovery grace clock unless `from_capture_control`
// and prints "authenticated desktop handoff; reconnecting" unless then. None when neither
// applies; a spent window throws its expiry.
std::optional<std::chrono::nanoseconds> desktop_handoff_on_close(ManagedAttempts& attempts,
                                                                 const qz_net::quic::ConnectionError* close,
                                                                 qz_base::Instant now, bool from_capture_control);

// The control stream could not be set up on an admitted connection. What the rows for a desktop
// handed over, a desktop not back yet and a host restarting its desktop (after a Team
// authorization of this session) ask: close the connection with `reason` (code 0) and dial again
// after `pause`. None when no such row applies (the caller goes on with its own rules). A spent
// recovery window throws its expiry; a host that kept restarting past the grace period throws the
// failure under "managed control stream setup". `recovering_at_start` says whether a recovery
// window ran when the setup began.
struct SetupRetry {
  std::string_view reason;
  std::chrono::nanoseconds pause{0};
};
std::optional<SetupRetry> control_setup_retry(ManagedAttempts& attempts, bool team, const qz_base::Error& failure,
                                              qz_base::Instant now, bool recovering_at_start);

// The loop head's check of the initial authorization window: once it was started and has run
// out, the session ends with "Team controller remained unavailable during initial authorization".
void check_initial_authorization(const ManagedAttempts& attempts, qz_base::Instant now);

// A retried disconnect of a Team session keeps the host-recovery grace clock running.
void note_team_reconnect(ManagedAttempts& attempts, qz_base::Instant now);

// A Team session's dial failed with `failure`: the pause before the next dial, or none when no
// recovery rule retries it (the session then fails as any other). `recovering_at_dial` says
// whether a recovery window ran when the dial began. A spent window or initial budget throws.
std::optional<std::chrono::nanoseconds> team_dial_retry(ManagedAttempts& attempts, const qz_base::Error& failure,
                                                        qz_base::Instant now, bool recovering_at_dial);

// The dial's time limit: 5 s, less when the initial authorization budget or a recovery window
// leaves less.
std::chrono::nanoseconds team_dial_limit(const ManagedAttempts& attempts, qz_base::Instant now);

}  // namespace qz_client::linux
