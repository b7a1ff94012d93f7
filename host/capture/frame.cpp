/*
 * A mutex-guarded deque passes frames from offer() to pop_for() or take_newest(), and a condition
 * variable wakes the reader when a frame arrives or the queue closes. Closing refuses new frames
 * but leaves the queued ones to be read.
 */
#include "host/capture/frame.hpp"

#include <algorithm>

namespace qz_stream::capture_x11 {

std::chrono::nanoseconds frame_age(const CapturedFrame& frame) {
  return std::chrono::steady_clock::now() - frame.captured_at;
}

// A capacity of 0 is raised to 1; with 0, offer() would take the front of an empty deque.
FrameQueue::FrameQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

FrameQueue::Offer FrameQueue::offer(CapturedFrame frame) {
  Offer result = Offer::Queued;
  CapturedFrame dropped;  // released outside the lock: it may hand a segment back to its pool
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Offer::Closed;
    if (frames_.size() >= capacity_) {
      dropped = std::move(frames_.front());
      frames_.pop_front();
      result = Offer::DroppedOldest;
    }
    frames_.push_back(std::move(frame));
  }
  ready_.notify_one();
  return result;
}

std::optional<CapturedFrame> FrameQueue::pop_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return !frames_.empty() || closed_; });
  // Tests for frames rather than closed_, so frames queued before close() are still handed out.
  if (frames_.empty()) return std::nullopt;
  CapturedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::optional<CapturedFrame> FrameQueue::take_newest() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  CapturedFrame newest = std::move(frames_.back());
  frames_.clear();
  return newest;
}

std::size_t FrameQueue::clear() {
  std::deque<CapturedFrame> dropped;
  {
    std::lock_guard lock(mutex_);
    // The swap keeps the lock short: the frames are released with the local deque, after
    // unlocking.
    dropped.swap(frames_);
  }
  return dropped.size();
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool FrameQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace qz_stream::capture_x11
