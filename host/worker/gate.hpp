// The capture gate of a desktop-session worker: its one capture epoch, the broker's permit
// window, the deadline by which capture must produce media, pending encoder feedback and the
// flags every thread of the worker reads before it acts. One mutex; nobody holds it across a
// capture, encode, injection or socket write.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.hpp"
#include "host/encode/control_writer.hpp"
#include "host/worker/frame.hpp"

namespace qz_host::linux::linux_session_worker {

using namespace qz_stream::windows_media_ipc;

struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Gate {
  bool permit_present = false;
  std::uint64_t begin = 0, end = 0, expiry = 0;
  std::optional<qz_base::Instant> capture_deadline;
  std::uint32_t feedback_bitrate = 0;
  std::uint8_t feedback_keyframe = 2;  // 2: no pending feedback
  qz_stream::linux_encode_stats::StatsPublisher statistics;
  std::uint64_t epoch = 0;
  std::uint64_t last_input_sequence = 0;
  std::optional<Bounds> bounds;
  bool control_allowed = false;
  bool active = false;
  bool stopped = false;
  bool group_stop = false;

  static Gate with_capture_deadline(std::uint64_t epoch, std::chrono::milliseconds duration);
  bool permit(std::uint64_t epoch, const PermitWindowWire& window, bool control, std::uint64_t boot_now,
              std::uint64_t unix_now);
  bool admit_input(std::uint64_t epoch, std::uint64_t sequence, std::uint64_t boot_now, std::uint64_t unix_now);
  void begin_recovery();
  bool live_at(std::uint64_t boot_now, std::uint64_t unix_now) const;
  // The permit window alone, whatever the stopped flag says: an orderly group stop stops the gate
  // at once, yet what a participant holds is still released within the window it was given.
  bool window_live_at(std::uint64_t boot_now, std::uint64_t unix_now) const;
};

struct SharedGate {
  std::mutex mutex;
  Gate gate;
};

// The boot clock and the wall clock in milliseconds, read now; none when either cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_clocks();

// The live-window rule at both clocks read now; false on a clock error.
bool live(SharedGate& gate);
// Time left on the permit; "Linux worker permit expired" when it is not live.
std::chrono::milliseconds remaining(SharedGate& gate);

}  // namespace qz_host::linux::linux_session_worker
