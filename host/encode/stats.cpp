/*
 * Sums the time and frames of encoder calls into interval samples, and turns each accepted sample
 * into a mean encode time and a frame rate. Accumulator::interval() closes the running sums and
 * starts the next interval at the same millisecond, so intervals adjoin. Receiver::accept() takes
 * samples of one route, process and epoch in rising order only, and its result stays current for
 * 2.5 s after the interval's end. Neither class locks, so calls on one object must not overlap.
 */
#include "host/encode/stats.hpp"

#include <unistd.h>

#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace qz_stream::linux_encode_stats {

namespace {
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kIntervalCap = 60000;
}  // namespace

bool Sample::valid() const {
  // A sample without frames must carry no time; interval() keeps to this by leaving encode_ns at
  // zero when it counted no frame.
  return epoch != 0 && sequence != 0 && source_end_ms != 0 && interval_ms >= 1 && interval_ms <= kIntervalCap &&
         source_end_ms >= interval_ms && frames <= 1'000'000 && (frames != 0 || encode_ns == 0);
}

std::vector<qz_codec_core::EncodedFrame> Accumulator::measure_with_clock(
    const qz_base::Clock& clock, const std::function<std::vector<qz_codec_core::EncodedFrame>()>& encode) {
  const auto before = clock.now();
  auto frames = encode();
  const auto after = clock.now();
  if (state_ != State::Stopped) {
    account(std::chrono::duration_cast<std::chrono::nanoseconds>(after - before), frames.size());
  }
  return frames;
}

void Accumulator::account(std::chrono::nanoseconds elapsed, std::uint64_t frames) {
  if (state_ == State::Stopped) return;
  if (elapsed.count() < 0) {
    state_ = State::Overflowed;
    return;
  }
  const auto ns = static_cast<std::uint64_t>(elapsed.count());
  // Compares with the room left, since the sums themselves would wrap. The call that does not fit
  // adds nothing, and the next interval() reports no figures.
  if (ns > kMaxU64 - encode_ns_ || frames > kMaxU64 - frames_) {
    state_ = State::Overflowed;
    return;
  }
  encode_ns_ += ns;
  frames_ += frames;
}

std::optional<Sample> Accumulator::interval(std::uint64_t now_ms) {
  if (state_ == State::Stopped) return std::nullopt;
  // The first test guards the second: with now_ms behind start_ms_ the unsigned difference would
  // wrap to a huge length.
  if (now_ms < start_ms_ || now_ms - start_ms_ < 1000) return std::nullopt;
  if (sequence_ == kMaxU64) return std::nullopt;
  const std::uint64_t length = now_ms - start_ms_;
  Sample s;
  s.epoch = epoch_;
  s.sequence = sequence_ + 1;
  s.source_end_ms = now_ms;
  // A length of 61000 ms goes out as 60000 with no frames and no time: still a valid sample that
  // moves the sequence on, but no measurement.
  if (length > kIntervalCap || state_ == State::Overflowed) {
    s.interval_ms = std::min(length, kIntervalCap);
    encode_ns_ = 0;
  } else {
    s.interval_ms = length;
    s.frames = frames_;
    if (frames_ != 0) {
      s.encode_ns = encode_ns_;
      encode_ns_ = 0;
    }
    // With no frame the time of those calls waits for the next interval that has frames.
  }
  frames_ = 0;
  state_ = State::Running;
  sequence_ = s.sequence;
  start_ms_ = now_ms;
  return s;
}

bool CaptureStatistics::current(std::uint64_t epoch_now, qz_base::Instant now) const {
  return epoch_now != 0 && epoch == epoch_now && now >= end && now - end < std::chrono::milliseconds(2500);
}

Receiver::Result Receiver::accept(std::uint64_t route, std::uint32_t worker_pid, std::uint64_t epoch, bool live,
                                  const Sample& sample, std::uint64_t now_ms, qz_base::Instant now) {
  Result refused;
  if (!live) return refused;
  if (worker_pid == 0 || route == 0 || epoch == 0 || sample.epoch != epoch || !sample.valid()) return refused;
  const Key key{route, worker_pid, epoch};
  // A new route, process or epoch has its own numbering; measured against the old marks, its first
  // samples could be refused.
  if (!key_ || !(*key_ == key)) {
    key_ = key;
    highest_sequence_ = 0;
    highest_end_ = 0;
    traces_left_ = 4;
  }
  if (now_ms < sample.source_end_ms) return refused;
  const std::uint64_t age = now_ms - sample.source_end_ms;
  if (age > 2499) return refused;
  if (sample.sequence <= highest_sequence_ || sample.source_end_ms <= highest_end_) return refused;
  // Raised before the figures are judged, so a sample refused further down has still used up its
  // sequence number.
  highest_sequence_ = sample.sequence;
  highest_end_ = sample.source_end_ms;
  if (sample.frames == 0) {
    write_trace(route, worker_pid, sample, age, std::nullopt);
    return {Outcome::NoMeasurement, std::nullopt};
  }
  const std::uint64_t per_frame_ns = sample.encode_ns / sample.frames;
  // Keeps the microseconds below 2^32, so the cast to 32 bits loses nothing.
  if (per_frame_ns >= 1000ull * (1ull << 32)) return refused;
  if (per_frame_ns < 1000) {
    write_trace(route, worker_pid, sample, age, std::nullopt);
    return {Outcome::NoMeasurement, std::nullopt};
  }
  const std::uint64_t encode_us = per_frame_ns / 1000;
  write_trace(route, worker_pid, sample, age, encode_us);
  const auto age_d = std::chrono::milliseconds(age);
  if (now.time_since_epoch() < age_d) return refused;
  CaptureStatistics st;
  st.end = now - age_d;
  st.epoch = epoch;
  st.encode_us = static_cast<std::uint32_t>(encode_us);
  // valid() caps frames at 1000000, so the product cannot overflow; 90 frames in 1500 ms give 60.
  st.frames = static_cast<std::uint16_t>(std::min<std::uint64_t>(sample.frames * 1000 / sample.interval_ms, 65535));
  // The mean is already truncated: 15000999 ns a frame becomes 15000 us and is not slow.
  st.slow = encode_us >= 15001 ? 1 : 0;
  return {Outcome::Measured, st};
}

void Receiver::write_trace(std::uint64_t route, std::uint32_t pid, const Sample& s, std::uint64_t age_ms,
                           std::optional<std::uint64_t> encode_us) {
  if (traces_left_ == 0) return;
  // Counted down before formatting, so the lines of one key run from remaining=3 to remaining=0.
  --traces_left_;
  const std::string us = encode_us ? fmt::format("Some({})", *encode_us) : std::string("None");
  const std::string line =
      fmt::format("linux_encode_stats pid={} worker_pid={} route={} epoch={} sequence={} source_end_ms={} age_ms={} "
                  "encode_us={} remaining={}",
                  ::getpid(), pid, route, s.epoch, s.sequence, s.source_end_ms, age_ms, us, traces_left_);
  if (trace) {
    trace(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace qz_stream::linux_encode_stats
