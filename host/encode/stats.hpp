// Encode statistics of a desktop-session worker: the worker times every encoder call and closes
// an interval at most once a second; its control writer is the one writer of the control socket
// and carries, besides the events handed to it, the newest fresh interval; the broker's receiver
// checks each interval it is sent and turns it into the figures a viewer is shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "codec/core.hpp"

namespace qz_host::linux::codec {
class HostEncoder;
}

namespace qz_stream::linux_encode_stats {

// One closed interval.
struct Sample {
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t source_end_ms = 0;  // boot clock
  std::uint64_t interval_ms = 0;
  std::uint64_t frames = 0;
  std::uint64_t encode_ns = 0;

  bool valid() const;
  friend bool operator==(const Sample&, const Sample&) = default;
};

class Accumulator {
 public:
  enum class State : std::uint8_t { Running = 0, Overflowed = 1, Stopped = 2 };

  Accumulator() { state_ = State::Stopped; }
  // A fresh accumulator of `epoch` whose first interval starts at `start_ms` (boot clock).
  Accumulator(std::uint64_t epoch, std::uint64_t start_ms) : epoch_(epoch), start_ms_(start_ms) {}

  // Times one encode call on `clock`'s monotonic time and accounts its frames; an encode that
  // throws is passed on untimed.
  std::vector<qz_codec_core::EncodedFrame> measure_with_clock(const qz_base::Clock& clock,
                                                            const std::function<std::vector<qz_codec_core::EncodedFrame>()>& encode);
  // Accounts one call that took `elapsed` and returned `frames` (the step measure_with_clock
  // takes after the call; a negative time counts as an overflow).
  void account(std::chrono::nanoseconds elapsed, std::uint64_t frames);
  // The interval that has ended by `now_ms`, or none while it is shorter than 1000 ms.
  std::optional<Sample> interval(std::uint64_t now_ms);

  void stop() { state_ = State::Stopped; }
  bool stopped() const { return state_ == State::Stopped; }
  State state() const { return state_; }

 private:
  std::uint64_t epoch_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t start_ms_ = 0;
  std::uint64_t encode_ns_ = 0;
  std::uint64_t frames_ = 0;
  State state_ = State::Running;
};

// What the persistent host shows a viewer of one capture: the moment the interval ended on the
// broker's monotonic clock, the epoch, and the link statistics fields the worker can fill.
struct CaptureStatistics {
  qz_base::Instant end{};
  std::uint64_t epoch = 0;
  std::uint32_t encode_us = 0;
  std::uint16_t frames = 0;  // frames a second, at most 65535
  std::uint8_t slow = 0;
  std::uint8_t codec = 255, chroma = 255, lossless_state = 255;  // not reported

  // Fresh for `epoch` at `now`: the same nonzero epoch, younger than 2.5 s.
  bool current(std::uint64_t epoch_now, qz_base::Instant now) const;
};

// The broker's check of one worker's samples.
class Receiver {
 public:
  enum class Outcome { Refused, NoMeasurement, Measured };
  struct Result {
    Outcome outcome = Outcome::Refused;
    std::optional<CaptureStatistics> statistics;  // with Measured
  };

  // `live` false refuses at once. Lines go to `trace` (standard error when empty).
  Result accept(std::uint64_t route, std::uint32_t worker_pid, std::uint64_t epoch, bool live, const Sample& sample,
                std::uint64_t now_ms, qz_base::Instant now);

  std::function<void(const std::string&)> trace;

 private:
  struct Key {
    std::uint64_t route = 0;
    std::uint32_t pid = 0;
    std::uint64_t epoch = 0;
    bool operator==(const Key&) const = default;
  };
  void write_trace(std::uint64_t route, std::uint32_t pid, const Sample& s, std::uint64_t age_ms,
                   std::optional<std::uint64_t> encode_us);

  std::optional<Key> key_;
  std::uint64_t highest_sequence_ = 0;
  std::uint64_t highest_end_ = 0;
  std::uint8_t traces_left_ = 4;
};

}  // namespace qz_stream::linux_encode_stats
