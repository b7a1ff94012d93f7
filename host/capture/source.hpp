// The one interface the host reads the desktop through, whatever produces the pictures (the X11
// capture or the portal capture over PipeWire). The encode pipeline owns one implementation at a
// time, boxed behind this interface; an implementation is used by one thread at a time and
// dropping it stops its producer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "host/capture/frame.hpp"

namespace qz_host::linux::capture {

using qz_stream::capture_x11::CapturedFrame;

// Two width/height pairs: the size of the delivered frames (both even) and the size of the
// captured area in the desktop's own coordinates. They are fixed at start, except that the portal
// capture reports a new frame size after a format change, so that a reader comparing frames
// with `sizes` sees the change.
struct Sizes {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t logical_width = 0;
  std::uint32_t logical_height = 0;

  bool operator==(const Sizes&) const = default;
};

// The operations keep this order (the order of the slots of the table of operations).
class Capture {
 public:
  virtual ~Capture() = default;

  // Waits at most `timeout` for a picture newer than those already taken and returns the newest;
  // none on time-out, when the producer has gone, or after a terminal error.
  virtual std::optional<CapturedFrame> next_frame(std::chrono::nanoseconds timeout) = 0;
  // The failure after which this capture delivers nothing more.
  virtual std::optional<std::string> terminal_error() const { return std::nullopt; }
  // Asks for one fresh picture soon, even if nothing changed.
  virtual void capture_once() = 0;
  // The most recent picture published, without waiting or consuming.
  virtual std::optional<CapturedFrame> last_frame() const = 0;
  // Pictures given up unread because the queue was full (the oldest goes for the newest).
  virtual std::uint64_t dropped_frames() const = 0;
  virtual Sizes sizes() const = 0;
  // Whether the capture may be kept alive but paused instead of being stopped and restarted.
  virtual bool can_park() const { return false; }
  virtual void set_paused(bool paused) { (void)paused; }
};

}  // namespace qz_host::linux::capture
