// Delivery of lossless still frames to one viewer, bounded by what the viewer can take.
//
// A still frame is a whole uncompressed desktop on a reliable stream of its own, and the encode
// loop sends the picture again every few seconds while a viewer has not shown it. On a slow
// link, or to a viewer that never says it showed one, a delivery per copy would pile copies up
// in the host and on the link without end. So each viewer has at most one still delivery on its
// connection; a newer copy of another picture waits behind it, replacing an older one that still
// waits (only the newest is of use), while a copy of the picture already on its way is not sent
// at all (it would only start the same bytes again from the first). A delivery ends once the
// viewer has all of it, on its own failure (counted and named at once), or, its stream reset,
// once the viewer has acknowledged the picture (or anything after it), once a realtime frame shows
// that the viewer has left still mode, or once the viewer has acknowledged nothing more of it for
// a while. A slow link that keeps moving is never cut: one copy may take as long as it takes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "net/quic/endpoint.hpp"
#include "host/send/pipeline.hpp"
#include "host/send/replay.hpp"

namespace qz_stream::still_delivery {

// The copy that waits behind the one on the connection.
class Slot {
 public:
  // Stores the frame; an unread older one is dropped (and returned to the caller).
  std::optional<viewer_send::FrameToSend> put(viewer_send::FrameToSend frame) {
    std::lock_guard lock(mutex_);
    std::optional<viewer_send::FrameToSend> older = std::move(pending_);
    if (older) ++dropped_;
    pending_ = std::move(frame);
    return older;
  }
  // The unread frame, if any, without waiting.
  std::optional<viewer_send::FrameToSend> take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(pending_);
    pending_.reset();
    return out;
  }
  std::uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  bool pending() const {
    std::lock_guard lock(mutex_);
    return pending_.has_value();
  }
  // The payload bytes of the unread frame.
  std::uint64_t bytes() const {
    std::lock_guard lock(mutex_);
    return pending_ && pending_->payload ? pending_->payload->size() : 0;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<viewer_send::FrameToSend> pending_;
  std::uint64_t dropped_ = 0;
};

// The stream error code of a still delivery the host stopped.
inline constexpr std::uint64_t kStillStopped = 1;
// How long a delivery may go without the viewer acknowledging any more of its stream before it
// is given up (a viewer that reads nothing, a path that carries nothing).
inline constexpr std::chrono::seconds kStallLimit{30};
// How often a delivery looks at how far the viewer has acknowledged its stream.
inline constexpr std::chrono::seconds kProgressCheck{1};

// What a viewer's still deliveries hold and did, for the host's own accounting.
struct Counts {
  std::size_t on_connection = 0;  // deliveries started and not over: 0 or 1
  std::size_t waiting = 0;        // a newer copy behind it: 0 or 1
  std::uint64_t held_bytes = 0;   // payload bytes of both
  std::uint64_t started = 0;
  std::uint64_t replaced = 0;     // copies that waited and were replaced by a newer one
  std::uint64_t same_picture = 0; // copies not sent: a copy of their picture was on the connection
  std::uint64_t stopped = 0;      // deliveries stopped or skipped: shown or realtime
  std::uint64_t failed = 0;       // deliveries that failed (each also counted in `failures`)
};

class Deliveries : public std::enable_shared_from_this<Deliveries> {
 public:
  // `acks` hears of the viewer's acknowledgements as they arrive; `clock` times the limit.
  static std::shared_ptr<Deliveries> make(qz_net::quic::Connection connection, qz_base::RuntimeHandle runtime,
                                          std::shared_ptr<replay_lifecycle::ReplayController> acks,
                                          qz_base::Clock* clock);

  // A still frame for the viewer: started now when none is on the connection, else it waits,
  // unless the copy on the connection is of the same picture. A delivery that fails adds one to
  // `failures`, as every reliable frame does.
  void offer(viewer_send::FrameToSend frame, std::shared_ptr<std::atomic<std::uint64_t>> failures);
  // A realtime frame is going out to the viewer: it has left still mode, and still frames
  // numbered below it are of no more use.
  void realtime(std::uint64_t frame_id);

  Counts counts() const;

 private:
  Deliveries(qz_net::quic::Connection connection, qz_base::RuntimeHandle runtime,
             std::shared_ptr<replay_lifecycle::ReplayController> acks, qz_base::Clock* clock);
  static boost::asio::awaitable<void> pump(std::shared_ptr<Deliveries> self);
  boost::asio::awaitable<void> deliver(viewer_send::FrameToSend frame);
  void fail(std::uint64_t frame_id, const std::string& why,
            const std::shared_ptr<std::atomic<std::uint64_t>>& failures);
  bool superseded(std::uint64_t frame_id) const;

  qz_net::quic::Connection connection_;
  qz_base::RuntimeHandle runtime_;
  std::shared_ptr<replay_lifecycle::ReplayController> acks_;
  qz_base::Clock* clock_;
  qz_base::WatchSender<std::uint64_t> realtime_tx_;
  qz_base::WatchReceiver<std::uint64_t> realtime_rx_;

  Slot waiting_;
  // Under the mutex: whether the pump runs (it ends only once it found the slot empty), the
  // failure counter of the sender, and the counts.
  mutable std::mutex mutex_;
  bool running_ = false;
  std::shared_ptr<std::atomic<std::uint64_t>> failures_;
  std::optional<std::uint64_t> on_connection_bytes_;
  std::optional<std::uint64_t> on_connection_picture_;  // the first copy of its picture
  std::uint64_t started_ = 0;
  std::uint64_t same_picture_ = 0;
  std::uint64_t stopped_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace qz_stream::still_delivery
