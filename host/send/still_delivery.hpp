// Delivery of lossless still frames to one viewer that bounds what the viewer leaves unread.
//
// A still frame is resent every few seconds while a viewer has not shown it. A viewer that does
// not read its reliable streams would otherwise collect one undelivered copy per resend, each a
// whole uncompressed desktop; only the newest copy is of any use, so a new still frame replaces
// an unread older one, which is dropped and counted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "host/send/pipeline.hpp"

namespace qz_stream::still_delivery {

class Slot {
 public:
  // Stores the frame; an unread older one is dropped (and returned to the caller).
  std::optional<viewer_send::FrameToSend> put(viewer_send::FrameToSend frame) {
    std::lock_guard lock(mutex_);
    std::optional<viewer_send::FrameToSend> older = std::move(pending_);
    if (older) ++dropped_;
    pending_ = std::move(frame);
    ready_.notify_all();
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

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<viewer_send::FrameToSend> pending_;
  std::uint64_t dropped_ = 0;
};

}  // namespace qz_stream::still_delivery
