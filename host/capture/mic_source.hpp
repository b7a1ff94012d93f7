// The virtual microphone: a PipeWire Audio/Source node ("quenzel.remote_microphone") through
// which a viewer's microphone plays into the host's desktop. The thread "qz-virtual-mic" fills
// every buffer the graph asks for from a short queue of pushed 10 ms frames, and with silence
// when nothing fresh is queued, so the node never stalls the graph.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "host/capture/libpipewire.hpp"

namespace qz_stream::mic_source_linux {

inline constexpr std::size_t kFrameSamples = 480;  // 10 ms of mono at 48 kHz
inline constexpr std::size_t kMaxQueued = 5;
inline constexpr std::chrono::milliseconds kMaxAge{100};

struct Frame {
  std::array<std::int16_t, kFrameSamples> samples{};
  qz_base::Instant pushed_at{};
};

// The frames between the pushing side and the PipeWire callback; at most five, oldest dropped.
class PendingFrames {
 public:
  void push(const Frame& frame);
  // The first frame not older than kMaxAge at `now`; older ones in front of it are discarded.
  std::optional<Frame> take_fresh(qz_base::Instant now);
  std::size_t size() const;
  // Waits until at most `n` frames are queued (the callback took some); false on time-out.
  bool wait_until_at_most(std::size_t n, std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable taken_;
  std::deque<Frame> frames_;
};

// The playing position of the callback.
struct FillState {
  std::optional<Frame> current;
  std::size_t position = 0;
};

// Fills `out` sample by sample: the current frame while it is at most 100 ms old at `now` and not
// used up, then the next fresh frame of the queue, else 0. All zeros when `stopped`.
void fill(FillState& state, PendingFrames& queue, std::span<std::int16_t> out, qz_base::Instant now, bool stopped);

class Source {
 public:
  // Publishes the node and waits at most 3 s until it is paused or streaming. `stop` is the
  // caller's: setting it cancels a start in progress and makes a running source play silence.
  // Errors: "virtual microphone startup cancelled", "start PipeWire virtual microphone",
  // "PipeWire virtual microphone: {}", "PipeWire virtual microphone startup timed out".
  static Source start(std::shared_ptr<std::atomic<bool>> stop);

  Source(Source&&) noexcept = default;
  Source& operator=(Source&&) noexcept;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source();

  // Queues exactly 480 mono samples stamped now (another count is refused with an error); false
  // when the microphone has gone.
  bool push(std::span<const std::int16_t> samples);
  bool alive() const;
  // Waits until the microphone's thread has ended (a PipeWire error ends it); false on time-out.
  bool wait_until_ended(std::chrono::nanoseconds timeout) const;

  // The queue, for a caller that paces its pushes by what the graph takes.
  const PendingFrames& queue() const { return *queue_; }

  struct Control;  // shared with the thread

 private:
  Source() = default;
  void close();

  std::shared_ptr<PendingFrames> queue_;
  std::shared_ptr<Control> control_;
  qz_base::Thread thread_;
};

}  // namespace qz_stream::mic_source_linux
