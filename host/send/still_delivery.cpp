#include "host/send/still_delivery.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"

namespace qz_stream::still_delivery {

namespace vs = viewer_send;
namespace rl = replay_lifecycle;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

enum class Stop { shown, realtime, expired };

std::uint64_t payload_len(const vs::FrameToSend& frame) { return frame.payload ? frame.payload->size() : 0; }

// Opens the frame's stream (kept in `stream`, so that a stop can reset it) and delivers it.
boost::asio::awaitable<void> open_and_write(qz_net::quic::Connection connection,
                                            std::optional<qz_net::quic::SendStream>& stream, vs::FrameToSend frame) {
  if (!vs::reliable_stream_prefix(frame)) {
    throw qz_base::Error(fmt::format("payload is too large: {} bytes", payload_len(frame)));
  }
  stream.emplace(co_await connection.open_uni());
  co_await vs::write_reliable(*stream, std::move(frame));
}

// What ends a delivery before the viewer has all of it: the viewer acknowledged the picture (or
// a later frame), the limit passed, or a realtime frame after this one went out.
boost::asio::awaitable<Stop> stop_signal(const rl::ReplayLease& lease, qz_base::WatchReceiver<std::uint64_t> realtime,
                                         std::uint64_t frame_id, qz_base::Clock& clock) {
  auto acked = lease.wait_for_stop_before_send(clock);
  auto back = realtime.wait_for([frame_id](std::uint64_t v) { return v > frame_id; });
  auto r = co_await (std::move(acked) || std::move(back));
  if (r.index() == 1) co_return Stop::realtime;
  co_return std::get<0>(r) == rl::StopReason::acknowledged ? Stop::shown : Stop::expired;
}

const char* stop_text(Stop stop) {
  return stop == Stop::shown ? "the viewer shows the picture" : "the viewer is back to realtime frames";
}

}  // namespace

Deliveries::Deliveries(qz_net::quic::Connection connection, qz_base::RuntimeHandle runtime,
                       std::shared_ptr<rl::ReplayController> acks, qz_base::Clock* clock)
    : connection_(std::move(connection)),
      runtime_(std::move(runtime)),
      acks_(acks ? std::move(acks) : rl::ReplayController::make()),
      clock_(clock) {
  auto [tx, rx] = qz_base::watch_channel<std::uint64_t>(0);
  realtime_tx_ = std::move(tx);
  realtime_rx_ = std::move(rx);
}

std::shared_ptr<Deliveries> Deliveries::make(qz_net::quic::Connection connection, qz_base::RuntimeHandle runtime,
                                             std::shared_ptr<rl::ReplayController> acks, qz_base::Clock* clock) {
  return std::shared_ptr<Deliveries>(new Deliveries(std::move(connection), std::move(runtime), std::move(acks), clock));
}

void Deliveries::offer(vs::FrameToSend frame, std::shared_ptr<std::atomic<std::uint64_t>> failures) {
  {
    std::lock_guard lock(mutex_);
    failures_ = std::move(failures);
    (void)waiting_.put(std::move(frame));  // an older copy still waiting is of no more use
    if (std::exchange(running_, true)) return;
  }
  try {
    runtime_.spawn("still frames", pump(shared_from_this()));
  } catch (const std::exception& e) {
    // The runtime is shutting down: what waits cannot go out.
    std::optional<vs::FrameToSend> lost;
    std::shared_ptr<std::atomic<std::uint64_t>> counter;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      lost = waiting_.take();
      counter = failures_;
    }
    if (lost && counter) counter->fetch_add(1);
    if (lost) qz_base::log::warn("reliable lossless frame {} failed: {}", lost->frame_id, e.what());
  }
}

void Deliveries::realtime(std::uint64_t frame_id) {
  if (realtime_rx_.get() >= frame_id) return;
  (void)realtime_tx_.send(frame_id);
}

bool Deliveries::superseded(std::uint64_t frame_id) const { return realtime_rx_.get() > frame_id; }

Counts Deliveries::counts() const {
  std::lock_guard lock(mutex_);
  Counts c;
  c.on_connection = on_connection_bytes_ ? 1 : 0;
  c.waiting = waiting_.pending() ? 1 : 0;
  c.held_bytes = on_connection_bytes_.value_or(0) + waiting_.bytes();
  c.started = started_;
  c.replaced = waiting_.dropped();
  c.stopped = stopped_;
  return c;
}

boost::asio::awaitable<void> Deliveries::pump(std::shared_ptr<Deliveries> self) {
  for (;;) {
    std::optional<vs::FrameToSend> next;
    {
      std::lock_guard lock(self->mutex_);
      next = self->waiting_.take();
      if (!next) {
        self->running_ = false;
        self->on_connection_bytes_.reset();
        co_return;
      }
      self->on_connection_bytes_ = payload_len(*next);
    }
    co_await self->deliver(std::move(*next));
  }
}

boost::asio::awaitable<void> Deliveries::deliver(vs::FrameToSend frame) {
  qz_base::Clock& clock = clock_ ? *clock_ : qz_base::default_clock();
  const std::uint64_t id = frame.frame_id;
  const std::uint64_t len = payload_len(frame);
  std::shared_ptr<std::atomic<std::uint64_t>> failures;
  {
    std::lock_guard lock(mutex_);
    failures = failures_;
  }
  // The viewer shows the picture once it has acknowledged its first copy or any frame after it.
  const std::uint64_t shown_from = frame.still_first != 0 ? frame.still_first : id;
  const rl::ReplayScope scope = acks_->open_scope(shown_from, clock.now() + kDeliveryLimit);
  const rl::ReplayLease lease = scope.lease(len);
  std::optional<Stop> before;
  if (scope.is_acked(shown_from)) {
    before = Stop::shown;
  } else if (superseded(id)) {
    before = Stop::realtime;
  }
  if (before) {
    {
      std::lock_guard lock(mutex_);
      ++stopped_;
    }
    qz_base::log::info("reliable lossless frame {} not sent: {}", id, stop_text(*before));
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    ++started_;
  }
  std::optional<qz_net::quic::SendStream> stream;
  std::optional<Stop> stop;
  std::optional<std::string> failure;
  try {
    auto sending = open_and_write(connection_, stream, std::move(frame));
    auto stopping = stop_signal(lease, realtime_rx_, id, clock);
    auto r = co_await (std::move(sending) || std::move(stopping));
    if (r.index() == 1) stop = std::get<1>(r);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A stream left neither finished nor reset would be finished when released, and the viewer
  // would take the part sent for a whole frame.
  if (stop && stream) stream->reset(kStillStopped);
  if (stop == Stop::expired) {
    failure = fmt::format("not delivered within {} s", kDeliveryLimit.count());
  } else if (stop) {
    {
      std::lock_guard lock(mutex_);
      ++stopped_;
    }
    qz_base::log::info("reliable lossless frame {} stopped: {}", id, stop_text(*stop));
    co_return;
  }
  if (failure) {
    if (failures) failures->fetch_add(1);
    qz_base::log::warn("reliable lossless frame {} failed: {}", id, *failure);
    co_return;
  }
  qz_base::log::info("reliable lossless frame {} delivered ({} bytes)", id, len);
  std::fflush(stdout);
}

}  // namespace qz_stream::still_delivery
