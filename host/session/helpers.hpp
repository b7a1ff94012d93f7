// Small operations that the encode loop and the session serving share: the next frame deadline,
// publishing a new host geometry to the control writers, and reading the tag byte with which a
// viewer opens each stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "net/quic/endpoint.hpp"
#include "proto/control.hpp"

namespace qz_stream::host_schedule {

enum class CadencePolicy {
  // The later of the next grid point and now: a late frame never leaves deadlines in the past,
  // and the cadence does not catch up.
  KeepPace,
  // The first point of the previous grid strictly after now.
  SkipMissed,
  // Now plus one interval.
  FromNow,
};

// An overflowing instant or product is a fatal error.
qz_base::Instant advance_cadence(qz_base::Instant previous, std::chrono::nanoseconds interval, qz_base::Instant now,
                                 CadencePolicy policy);

}  // namespace qz_stream::host_schedule

namespace qz_stream::host_session {

// The session's last announced geometry and the channel its control writers listen on.
struct GeometryCell {
  std::mutex mutex;
  qz_proto::control::HostGeometry current;
};

// Stores a copy of `geometry` as the current one, then sends the same value to the control
// writers (none listening is fine): the stored copy always equals the last geometry sent.
void announce_geometry(qz_base::BroadcastSender<qz_proto::control::HostGeometry>& channel, GeometryCell& cell,
                       const qz_proto::control::HostGeometry& geometry);

// The stream's first byte: `known` when the tag was read already, else exactly one byte within
// `limit`. The stream ending first is an early-end read error (IoKind::UnexpectedEof), the limit
// passing a qz_base::TimedOut.
boost::asio::awaitable<std::uint8_t> read_stream_tag(qz_net::quic::RecvStream& recv, std::optional<std::uint8_t>& known,
                                                     std::chrono::nanoseconds limit, qz_base::Clock& clock);

}  // namespace qz_stream::host_session
