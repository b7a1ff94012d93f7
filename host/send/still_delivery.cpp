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

enum class Stop { shown, realtime };

std::uint64_t payload_len(const vs::FrameToSend& frame) { return frame.payload ? frame.payload->size() : 0; }

// The picture a copy shows: the number of its first copy.
std::uint64_t picture_of(const vs::FrameToSend& frame) {
  return frame.still_first != 0 ? frame.still_first : frame.frame_id;
}

// The steps of a delivery report their own failure as a value: an `||` of awaitables waits for
// the first branch that succeeds, so a step that threw would be waited out behind the others.
struct Opened {
  qz_net::quic::SendStream stream;  // empty when opening failed
  std::string error;
};

boost::asio::awaitable<Opened> opened(qz_net::quic::Connection connection) {
  Opened out;
  try {
    out.stream = co_await connection.open_uni();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

boost::asio::awaitable<std::optional<std::string>> written(qz_net::quic::SendStream& stream, vs::FrameToSend frame) {
  try {
    co_await vs::write_reliable(stream, std::move(frame));
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

// What ends a delivery before the viewer has all of it: the viewer acknowledged the picture (or
// a later frame), or a realtime frame after this one went out.
boost::asio::awaitable<Stop> stop_signal(const rl::ReplayLease& lease, qz_base::WatchReceiver<std::uint64_t> realtime,
                                         std::uint64_t frame_id) {
  auto acked = lease.wait_acked();
  auto back = realtime.wait_for([frame_id](std::uint64_t v) { return v > frame_id; });
  auto r = co_await (std::move(acked) || std::move(back));
  co_return r.index() == 0 ? Stop::shown : Stop::realtime;
}

// Completes once the viewer has acknowledged nothing more of the stream for kStallLimit: a slow
// link that keeps moving keeps its delivery, however long the whole copy takes.
boost::asio::awaitable<std::string> stalled(qz_net::quic::SendStream& stream, std::uint64_t total,
                                            qz_base::Clock& clock) {
  std::uint64_t acked = 0;
  qz_base::Instant since = clock.now();
  for (;;) {
    co_await qz_base::sleep_for(clock, kProgressCheck);
    const std::uint64_t now_acked = co_await stream.acknowledged();
    if (now_acked > acked) {
      acked = now_acked;
      since = clock.now();
    } else if (clock.now() - since >= kStallLimit) {
      co_return fmt::format("the viewer took nothing more for {} s ({} of {} bytes acknowledged)",
                            kStallLimit.count(), acked, total);
    }
  }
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
    if (on_connection_picture_ == picture_of(frame)) {
      // The copy on its way shows the same desktop: a second one would only follow it with the
      // same bytes, or start them again from the first should it be cut.
      ++same_picture_;
      return;
    }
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
  c.same_picture = same_picture_;
  c.stopped = stopped_;
  c.failed = failed_;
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
        self->on_connection_picture_.reset();
        co_return;
      }
      self->on_connection_bytes_ = payload_len(*next);
      self->on_connection_picture_ = picture_of(*next);
    }
    co_await self->deliver(std::move(*next));
  }
}

void Deliveries::fail(std::uint64_t frame_id, const std::string& why,
                      const std::shared_ptr<std::atomic<std::uint64_t>>& failures) {
  {
    std::lock_guard lock(mutex_);
    ++failed_;
  }
  if (failures) failures->fetch_add(1);
  qz_base::log::warn("reliable lossless frame {} failed: {}", frame_id, why);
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
  const std::uint64_t shown_from = picture_of(frame);
  const rl::ReplayScope scope = acks_->open_scope(shown_from, qz_base::Instant::max());
  const rl::ReplayLease lease = scope.lease(len);
  const auto stopped = [&](Stop stop, const char* what) {
    {
      std::lock_guard lock(mutex_);
      ++stopped_;
    }
    qz_base::log::info("reliable lossless frame {} {}: {}", id, what, stop_text(stop));
  };
  if (scope.is_acked(shown_from)) {
    stopped(Stop::shown, "not sent");
    co_return;
  }
  if (superseded(id)) {
    stopped(Stop::realtime, "not sent");
    co_return;
  }
  const auto prefix = vs::reliable_stream_prefix(frame);
  if (!prefix) {
    fail(id, fmt::format("payload is too large: {} bytes", len), failures);
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    ++started_;
  }
  auto open = opened(connection_);
  auto open_stop = stop_signal(lease, realtime_rx_, id);
  auto o = co_await (std::move(open) || std::move(open_stop));
  if (o.index() == 1) {
    stopped(std::get<1>(o), "stopped");
    co_return;
  }
  qz_net::quic::SendStream stream = std::move(std::get<0>(o).stream);
  if (!stream) {
    fail(id, std::get<0>(o).error, failures);
    co_return;
  }
  // The three branches only read `stream` (each step posts to the connection), so they may
  // share it while they run.
  auto sending = written(stream, std::move(frame));
  auto stopping = stop_signal(lease, realtime_rx_, id);
  auto stalling = stalled(stream, prefix->size() + len, clock);
  auto r = co_await (std::move(sending) || std::move(stopping) || std::move(stalling));
  if (r.index() == 0) {
    if (const auto& why = std::get<0>(r)) {
      fail(id, *why, failures);
      co_return;
    }
    qz_base::log::info("reliable lossless frame {} delivered ({} bytes)", id, len);
    std::fflush(stdout);
    co_return;
  }
  // A stream left neither finished nor reset would be finished when released, and the viewer
  // would take the part sent for a whole frame.
  stream.reset(kStillStopped);
  if (r.index() == 1) {
    stopped(std::get<1>(r), "stopped");
    co_return;
  }
  fail(id, std::get<2>(r), failures);
}

}  // namespace qz_stream::still_delivery
