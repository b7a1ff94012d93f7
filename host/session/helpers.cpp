/*
 * Computes the next deadline, stores and broadcasts geometry, and reads a stream's tag byte under
 * a time limit. The deadline arithmetic keeps no state, so the caller supplies both the previous
 * deadline and now; overflow aborts the process instead of throwing. The two session helpers work
 * on state the caller owns: the geometry cell, and the optional tag, which must outlive the read
 * coroutine.
 */
#include "host/session/helpers.hpp"

#include <array>
#include <cstdlib>
#include <limits>

#include "base/error.hpp"
#include "base/log.hpp"

namespace qz_stream::host_schedule {

namespace {

[[noreturn]] void fatal(const char* what) {
  qz_base::log::warn(what);
  std::abort();
}

qz_base::Instant add(qz_base::Instant at, std::chrono::nanoseconds d) {
  const auto base = at.time_since_epoch().count();
  // Compares against the maximum minus d because base + d could itself overflow, which is
  // undefined for signed counts.
  if (d.count() > 0 && base > std::numeric_limits<std::int64_t>::max() - d.count()) {
    fatal("overflow when adding duration to instant");
  }
  return at + d;
}

}  // namespace

qz_base::Instant advance_cadence(qz_base::Instant previous, std::chrono::nanoseconds interval, qz_base::Instant now,
                                 CadencePolicy policy) {
  switch (policy) {
    case CadencePolicy::KeepPace:
      return std::max(add(previous, interval), now);
    case CadencePolicy::FromNow:
      return add(now, interval);
    case CadencePolicy::SkipMissed: {
      const std::uint64_t behind =
          now > previous ? static_cast<std::uint64_t>(std::chrono::nanoseconds(now - previous).count()) : 0;
      // A zero or negative interval divides by 1 here, avoiding division by zero; per is then 0,
      // so the result is previous itself.
      const std::uint64_t step = interval.count() > 0 ? static_cast<std::uint64_t>(interval.count()) : 1;
      // With an interval of 10 and now 35 past previous, 35 / 10 + 1 = 4 steps give previous + 40;
      // at exactly 30 past, the + 1 still moves on to 40.
      const std::uint64_t n = std::min<std::uint64_t>(behind / step + 1, 4294967295ull);
      const auto per = static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 0));
      if (per != 0 && n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / per) {
        fatal("overflow when multiplying duration by scalar");
      }
      return add(previous, std::chrono::nanoseconds(static_cast<std::int64_t>(per * n)));
    }
  }
  return now;
}

}  // namespace qz_stream::host_schedule

namespace qz_stream::host_session {

void announce_geometry(qz_base::BroadcastSender<qz_proto::control::HostGeometry>& channel, GeometryCell& cell,
                       const qz_proto::control::HostGeometry& geometry) {
  {
    // Held for the copy alone, so readers of the cell never wait on the send.
    std::lock_guard lock(cell.mutex);
    cell.current = geometry;
  }
  (void)channel.send(geometry);
}

boost::asio::awaitable<std::uint8_t> read_stream_tag(qz_net::quic::RecvStream& recv, std::optional<std::uint8_t>& known,
                                                     std::chrono::nanoseconds limit, qz_base::Clock& clock) {
  if (known) co_return *known;
  auto reading = [](qz_net::quic::RecvStream& r) -> boost::asio::awaitable<std::optional<std::uint8_t>> {
    auto bytes = co_await r.read_some(1);
    if (!bytes || bytes->empty()) co_return std::nullopt;
    co_return (*bytes)[0];
  };
  auto byte = co_await qz_base::timeout(clock, limit, reading(recv));
  if (!byte) throw qz_base::IoError(qz_base::IoKind::UnexpectedEof, "stream ended before its tag");
  // Set only after a successful read: a later call then consumes no second byte, while a timeout
  // or early end leaves it empty.
  known = *byte;
  co_return *byte;
}

}  // namespace qz_stream::host_session
