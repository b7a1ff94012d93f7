// The captured picture and the monitor record that every screen capture shares, and the small
// bounded frame queue between a capture thread and its reader.
//
// A frame's pixels are reference-counted and never written after publication: copying a frame
// copies the reference. The queue exists because the encode thread polls with a time-out from a
// plain thread, and the channels of base/ offer no timed blocking receive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/clock.hpp"

namespace qz_stream::capture_x11 {

// Shared, immutable bytes. The owner may be a heap block or a shared-memory segment that goes
// back to its pool when the last reference is released.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  PixelBuffer(std::shared_ptr<const std::uint8_t> data, std::size_t size) : data_(std::move(data)), size_(size) {}

  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
  bool empty() const noexcept { return size_ == 0; }
  // True when both refer to the same pixels (no copy was made between them).
  bool shares_with(const PixelBuffer& other) const noexcept { return data_ == other.data_; }

 private:
  std::shared_ptr<const std::uint8_t> data_;
  std::size_t size_ = 0;
};

// One picture: rows top to bottom, stride width * 4, bytes B, G, R and a fourth byte that is
// whatever the source put there (never opacity to rely on).
struct CapturedFrame {
  qz_base::Instant captured_at{};
  PixelBuffer pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One monitor of an X screen as RandR lists it.
struct DisplayInfo {
  double x = 0;
  double y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
  std::uint32_t name = 0;  // X atom
  bool primary = false;

  bool operator==(const DisplayInfo&) const = default;
};

// Time since the frame was read, on the monotonic clock.
std::chrono::nanoseconds frame_age(const CapturedFrame& frame);

// A bounded first-in-first-out queue of frames from one producer thread to one reader. The
// producer never waits: a full queue gives up its oldest frame for the new one, so that a reader
// that comes back after a while finds the desktop as it is now, never as it was when the queue
// filled.
class FrameQueue {
 public:
  enum class Offer { Queued, DroppedOldest, Closed };

  explicit FrameQueue(std::size_t capacity);

  std::size_t capacity() const noexcept { return capacity_; }

  Offer offer(CapturedFrame frame);
  // Waits up to `timeout` for a frame; none on time-out, or once the queue is closed and empty.
  std::optional<CapturedFrame> pop_for(std::chrono::nanoseconds timeout);
  // Takes every queued frame without waiting and returns the newest (none when empty).
  std::optional<CapturedFrame> take_newest();
  // Discards every queued frame; returns how many there were.
  std::size_t clear();
  std::size_t size() const;

  // No more offers succeed (they answer Closed) and a waiting reader wakes.
  void close();
  bool closed() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CapturedFrame> frames_;
  bool closed_ = false;
};

}  // namespace qz_stream::capture_x11
