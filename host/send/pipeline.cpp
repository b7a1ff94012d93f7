/*
 * Carries one viewer's frames through two detached threads joined by bounded queues: the first
 * splits realtime frames into shards with parity, the second paces the shards onto the link.
 * Control runs the other way through shared atomic cells: the send loop turns feedback into an
 * estimate and a parity percentage, and the packetizer loads that percentage for later frames. The
 * in-flight counter goes up before a frame is queued and comes down in whichever stage finishes
 * with it. Reliable frames pass through the same queues but leave on streams of their own, without
 * shards or pacing.
 */
#include "host/send/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "proto/lossless.hpp"
#include "proto/packet.hpp"

namespace qz_stream::viewer_send {

using namespace std::chrono_literals;

Channel channel() {
  auto [tx, rx] = qz_base::bounded_channel<FrameToSend>(2);
  // The counter covers more than this queue: 2 frames can wait here while the packetizer holds
  // one, the prepared queue one and the send loop one, so 5 can be in flight.
  return {std::move(tx), std::move(rx), std::make_shared<std::atomic<std::size_t>>(0)};
}

OfferResult try_offer(const FrameSender& sender, const InFlight& in_flight, FrameToSend frame) {
  // Counted before the send, because the other threads may finish with the frame before try_send
  // returns. Counting afterwards would let their decrement come first and wrap the unsigned
  // counter below zero.
  in_flight->fetch_add(1);
  auto r = sender.try_send(std::move(frame));
  if (r.sent()) return {OfferStatus::Sent, std::nullopt};
  in_flight->fetch_sub(1);
  return {r.status == qz_base::SendStatus::Full ? OfferStatus::Full : OfferStatus::Closed, std::move(r.value)};
}

// frame_id_ is read from the member because f has already been moved from, which relies on frame
// being declared before frame_id_. The separate copy lets poll name the frame after giving it
// away.
ReferenceFrameOffer::ReferenceFrameOffer(FrameToSend f, Instant now, Duration timeout)
    : frame(std::move(f)), deadline(now + timeout), frame_id_(frame->frame_id) {}

std::pair<OfferPoll, std::uint64_t> ReferenceFrameOffer::poll(const FrameSender& sender, const InFlight& in_flight,
                                                              Instant now) {
  // Pending is the one result that keeps the frame. After Sent, Expired or Closed a further poll
  // lands here and says Closed, so the caller should stop at the first result that is not Pending.
  if (!frame) return {OfferPoll::Closed, frame_id_};
  FrameToSend f = std::move(*frame);
  frame.reset();
  // The deadline is tested before the attempt and counts as passed when reached exactly: with a
  // timeout of zero, a poll at the construction instant expires without trying the queue.
  if (now >= deadline) return {OfferPoll::Expired, frame_id_};
  in_flight->fetch_add(1);
  auto r = sender.try_send(std::move(f));
  if (r.sent()) return {OfferPoll::Sent, frame_id_};
  in_flight->fetch_sub(1);
  if (r.status == qz_base::SendStatus::Closed) return {OfferPoll::Closed, frame_id_};
  frame = std::move(r.value);
  return {OfferPoll::Pending, frame_id_};
}

void note_unsent(std::atomic<std::uint64_t>& unsent, std::uint64_t frame_id) {
  // 0 means "none" in the cell, so a frame numbered 0 cannot be recorded.
  if (frame_id == 0) return;
  std::uint64_t seen = unsent.load();
  // A failed exchange reloads seen, and the condition is then judged again against the newer
  // value. With 12 in the cell, id 9 replaces it; a later id 10 leaves 9 in place.
  while ((seen == 0 || frame_id < seen) && !unsent.compare_exchange_weak(seen, frame_id)) {
  }
}

void packetize(FrameReceiver frames, qz_base::Sender<PreparedFrame> prepared, ParityCell parity, InFlight in_flight,
               std::shared_ptr<std::atomic<std::uint64_t>> unsent) {
  const qz_proto::fec::FecEncoder encoder(qz_proto::fec::kShardLen);
  while (auto frame = frames.recv_blocking()) {
    PreparedFrame out{std::move(*frame), std::nullopt};
    if (!out.frame.reliable) {
      // Either of the two low flag bits fixes parity at 30 %, whatever the cell holds, even when
      // the FEC mode's bounds are 0. Other frames use the latest percentage the send loop has
      // published.
      std::uint32_t pct = (out.frame.flags & 3) != 0 ? 30 : parity->load();
      try {
        const auto& payload = out.frame.payload ? *out.frame.payload : std::vector<std::uint8_t>{};
        out.shards = encoder.encode_frame(out.frame.frame_id, payload, pct, out.frame.flags);
      } catch (const qz_proto::fec::FecError& e) {
        qz_base::log::warn("frame {} too large for FEC ({}); skipping this viewer", out.frame.frame_id, e.what());
        // A skipped frame never reaches the send loop, so this thread must both record it for the
        // encoder and take it off the in-flight count.
        if (unsent) note_unsent(*unsent, out.frame.frame_id);
        in_flight->fetch_sub(1);
        continue;
      }
    }
    if (!prepared.send_blocking(std::move(out))) {
      in_flight->fetch_sub(1);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------

namespace {

Duration from_seconds(double s) {
  // Written as a negated comparison so that NaN gives zero too, like zero and negative values. The
  // upper limit is tested before rounding because llround has no defined result beyond its range.
  if (!(s > 0)) return Duration{0};
  double ns = s * 1e9;
  if (ns >= static_cast<double>(std::numeric_limits<Duration::rep>::max())) return Duration::max();
  // To the nearest nanosecond: 15 ms - 1 ms is 14 ms, not 13.999999 ms.
  return Duration{static_cast<Duration::rep>(std::llround(ns))};
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

Duration sat_sub(Duration a, Duration b) { return a > b ? a - b : Duration{0}; }
// Compares with max - b so that the sum is never formed when it would overflow. b must not be
// negative, or the subtraction itself would overflow.
Duration sat_add(Duration a, Duration b) { return a > Duration::max() - b ? Duration::max() : a + b; }

}  // namespace

// With a 15 ms budget and 10 datagrams the share is 1.5 ms: a wire time of 1 ms gives a 1.5 ms
// gap, while one of 2 ms wins and stretches the frame to 20 ms, beyond its budget.
Duration packet_gap(Duration wire_time, Duration budget, std::size_t count) {
  Duration share = from_seconds(seconds(budget) / static_cast<double>(std::max<std::size_t>(count, 1)));
  return std::max(wire_time, share);
}

Duration remaining_packet_gap(Duration gap, Duration elapsed) { return sat_sub(gap, elapsed); }

void spin_sleep(Duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A sleeping thread may wake late, so the last stretch is spun to meet the deadline closely.
  // Waits of 150 us or less never sleep and keep the core busy throughout.
  if (wait > 150us) std::this_thread::sleep_for(wait - 150us);
  while (std::chrono::steady_clock::now() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

std::uint32_t duration_us(Duration d) {
  // The cast truncates, so 1999 ns counts as 1 us.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us <= 0) return 0;
  return static_cast<std::uint64_t>(us) > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(us);
}

void DatagramTiming::sent_packet(Duration) {
  // A cycle's overshoot is added only once the next datagram has been sent, since only then did
  // the delay lie between two datagrams. Waiting after the last one is therefore not part of the
  // frame's span.
  if (pending_overshoot) overshoot_total = sat_add(overshoot_total, *pending_overshoot);
  pending_overshoot.reset();
}

void DatagramTiming::finished_cycle(Duration gap, Duration send_time, Duration cycle_time, bool more) {
  // Only time beyond both the planned gap and the send itself counts: a 200 us gap, a 50 us send
  // and a 230 us cycle leave 30 us.
  if (more) pending_overshoot = sat_sub(cycle_time, std::max(gap, send_time));
}

std::optional<std::uint32_t> DatagramTiming::bwe_send_span_us(std::uint32_t planned_us, bool valid) const {
  if (!valid) return std::nullopt;
  // Added in 64 bits so that the sum cannot wrap before it is clamped: 15000 us planned plus 300
  // us of overshoot reports 15300.
  std::uint64_t sum = std::uint64_t{planned_us} + duration_us(overshoot_total);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

Duration FramePacingDebt::budget(Duration base, Instant now) {
  // Time since the last completion pays off debt one for one. last_completion stays as it is here,
  // so a second call without complete or reset in between would subtract the same time again.
  if (last_completion) debt = sat_sub(debt, sat_sub(now - *last_completion, Duration{0}));
  // With a 15 ms base, 6 ms of debt and 2 ms elapsed, 4 ms remain; the cut stops at 20 % of the
  // base, 3 ms, and the budget is 12 ms.
  double cut = std::min(seconds(debt), 0.2 * seconds(base));
  return from_seconds(std::max(0.0, seconds(base) - cut));
}

void FramePacingDebt::complete(Duration base, Duration actual_span, Instant now) {
  // A span under the base pays debt back: 4 ms of debt and a 13 ms span against 15 ms leave 2 ms.
  // The result is capped at one base, so one very slow frame cannot weigh on the following ones
  // for long.
  debt = std::min(base, sat_sub(sat_add(debt, actual_span), base));
  last_completion = now;
}

// Whichever of a frame's two messages comes first is stored and answered with GateWaiting; the
// second finds it, removes it and gives the verdict. on_timing is the mirror image, so arrival
// order does not matter.
GateVerdict FrameTimingGate::on_report(std::uint64_t id, bool clean) {
  if (auto it = timings_.find(id); it != timings_.end()) {
    // The pair must be copied, not bound by reference, because the entry is erased before its
    // values are used.
    auto [span, bytes] = it->second;
    timings_.erase(it);
    if (clean) return GateClean{span, bytes, id};
    return GateUnclean{id};
  }
  // A repeated report overwrites the one waiting. The map is ordered by frame id, so trimming
  // drops the lowest id, which can be the entry just added if it is older than the other 128.
  reports_[id] = clean;
  while (reports_.size() > kMaxPending) reports_.erase(reports_.begin());
  return GateWaiting{};
}

GateVerdict FrameTimingGate::on_timing(std::uint64_t id, std::uint32_t span, std::uint32_t bytes) {
  if (auto it = reports_.find(id); it != reports_.end()) {
    bool clean = it->second;
    reports_.erase(it);
    if (clean) return GateClean{span, bytes, id};
    return GateUnclean{id};
  }
  timings_[id] = {span, bytes};
  while (timings_.size() > kMaxPending) timings_.erase(timings_.begin());
  return GateWaiting{};
}

// ---------------------------------------------------------------------------------------------

void Feedback::push_loss(LossReport r) {
  std::lock_guard lock(mutex_);
  losses_.push_back(r);
  if (losses_.size() > kMaxEntries) losses_.pop_front();
}

void Feedback::push_timing(TimingReport r) {
  std::lock_guard lock(mutex_);
  timings_.push_back(r);
  if (timings_.size() > kMaxEntries) timings_.pop_front();
}

void Feedback::add_recovery_request() {
  std::lock_guard lock(mutex_);
  // Stops at the maximum, since wrapping to 0 would look like no request at all.
  if (recovery_requests_ < std::numeric_limits<std::uint32_t>::max()) ++recovery_requests_;
}

// Lists and counter are emptied under the same lock that fills them, so an entry is handed out at
// most once, and one pushed meanwhile waits for the next take.
FeedbackTake Feedback::take() {
  std::lock_guard lock(mutex_);
  FeedbackTake t;
  t.losses.assign(losses_.begin(), losses_.end());
  t.timings.assign(timings_.begin(), timings_.end());
  t.recovery_requests = std::exchange(recovery_requests_, 0);
  losses_.clear();
  timings_.clear();
  return t;
}

Cells Cells::make(std::uint32_t target_mbps, InFlight in_flight) {
  // The values follow the member order of Cells: bitrate, failures, parity, backoffs, in_flight;
  // unsent keeps its default cell. The target is widened first because 32 bits would overflow from
  // 4295 Mbit/s upward.
  return Cells{std::make_shared<std::atomic<std::uint64_t>>(std::uint64_t{target_mbps} * 1'000'000),
               std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<std::atomic<std::uint32_t>>(5),
               std::make_shared<std::atomic<std::uint64_t>>(0), std::move(in_flight)};
}

std::pair<std::uint32_t, std::uint32_t> parity_bounds(linkpolicy::Fec fec) {
  switch (fec) {
    case linkpolicy::Fec::Fixed: return {5, 5};
    case linkpolicy::Fec::Off: return {0, 0};
    default: return {5, 50};
  }
}

// A viewer's estimate is what its path carries, parity included, and its sender paces each frame
// at 1.25 times the estimate within nine tenths of a frame interval: that leaves room for the
// lowest parity (5 %) and the encoder's overshoot, not for the 30 to 50 % that heavy loss calls
// for. With the encoder at the whole estimate a frame then took longer than its interval to pace
// out, the sender fell behind and frames were held back, just when the path lost most. So parity
// above the lowest is paid from the video's share of the estimate.
double video_share_of_estimate(double estimate_bps, std::uint32_t parity_pct) {
  constexpr double kParityInHeadroom = 5;
  // At 30 % parity the share is 105/130, so a 10 Mbit/s estimate leaves about 8.08 Mbit/s for
  // video. At 0 % the ratio is 1.05, which the cap below brings back to the whole estimate.
  const double share = (100.0 + kParityInHeadroom) / (100.0 + static_cast<double>(parity_pct));
  return estimate_bps * std::min(1.0, share);
}

qz_proto::abr::EstimatorConfig estimator_config(std::uint32_t target_mbps, std::optional<std::uint32_t> max_mbps,
                                                linkpolicy::Congestion congestion) {
  const double t = static_cast<double>(target_mbps) * 1e6;
  qz_proto::abr::EstimatorConfig c;
  // A target of 12 gives a floor of 1.2 Mbit/s and, with no explicit maximum, a ceiling of 18. An
  // explicit maximum ignores the target: at 60, a target above 600 would put the floor over the
  // ceiling.
  c.min_bps = 0.1 * t;
  c.max_bps = max_mbps ? static_cast<double>(*max_mbps) * 1e6 : 1.5 * t;
  switch (congestion) {
    case linkpolicy::Congestion::Sensitive: c.spread_ratio_limit = 1.08, c.decrease = 0.75; break;
    case linkpolicy::Congestion::Aggressive: c.spread_ratio_limit = 1.25, c.decrease = 0.92; break;
    default: c.spread_ratio_limit = 1.15, c.decrease = 0.85; break;
  }
  return c;
}

namespace {

std::uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  // The literal rounds to 2^64 as a double, the first value that does not fit; converting it or
  // anything larger would be undefined behaviour.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

void print_line(const std::string& line) { qz_base::log::warn(line); }

class Pacer {
 public:
  explicit Pacer(qz_base::Clock* clock) : clock_(clock ? clock : &qz_base::default_clock()) {}
  Instant now() const { return clock_->now(); }
  void wait(Duration d) {
    if (d <= Duration{0}) return;
    // The choice goes by the clock's identity, because spin_sleep reads steady_clock: on an
    // injected clock it would wait in real time instead of following that clock.
    if (clock_ == &qz_base::default_clock()) {
      spin_sleep(d);
    } else {
      clock_->block_until(clock_->now() + d);
    }
  }

 private:
  qz_base::Clock* clock_;
};

}  // namespace

// Each pass takes feedback, updates the estimate and parity, publishes them and then sends one
// frame. The estimator, gate and span map live on this thread alone and need no lock; feedback is
// taken only when a frame arrives.
void run(qz_base::Receiver<PreparedFrame> prepared, std::shared_ptr<MediaLink> link, Cells cells,
         TakeFeedback take_feedback, SendSettings settings) {
  Pacer pacer(settings.clock);
  const double target_bps = static_cast<double>(settings.target_mbps) * 1e6;
  qz_proto::abr::BandwidthEstimator estimator(
      estimator_config(settings.target_mbps, settings.max_mbps, settings.congestion), target_bps);
  auto [low, high] = parity_bounds(settings.fec);
  qz_proto::fec::AdaptiveParity parity(low, high);
  FrameTimingGate gate;
  std::map<std::uint64_t, std::uint32_t> send_spans;
  FramePacingDebt debt;
  const Instant start = pacer.now();
  auto now_us = [&] {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(pacer.now() - start).count()));
  };

  // At 60 fps the interval is about 16.7 ms, an ordinary frame's budget 15 ms and a key frame's 50
  // ms. An fps of 0 is treated as 1 to avoid dividing by zero.
  const Duration interval = from_seconds(1.0 / std::max<std::uint32_t>(settings.fps, 1));
  const Duration base_budget = from_seconds(0.9 * seconds(interval));
  const Duration key_budget = interval * 3;

  bool bounded = settings.bounded_frame_pacing.value_or([] {
    const char* v = std::getenv("QZ_BOUNDED_FRAME_PACING");
    return v != nullptr && std::string_view(v) == "1";
  }());
  if (bounded) print_line("bounded frame pacing enabled for ordinary predictive datagrams");

  while (auto item = prepared.recv_blocking()) {
    PreparedFrame pf = std::move(*item);
    const FrameToSend& frame = pf.frame;
    if (link->close_reason()) {
      cells.in_flight->fetch_sub(1);
      return;
    }
    // Pacing debt describes a run of ordinary frames only. A key frame, flagged frame or reliable
    // frame breaks the run and clears it.
    const bool ordinary = !frame.keyframe && frame.flags == 0 && !frame.reliable;
    if (bounded && !ordinary) debt.reset();

    // Feedback intake.
    FeedbackTake fb = take_feedback ? take_feedback() : FeedbackTake{};
    std::vector<GateVerdict> verdicts;
    // Losses go through the gate before timings, so a frame with both in this take gets its
    // verdict in this pass. Parity learns from each loss report, whether or not a timing ever
    // matches it.
    for (const LossReport& r : fb.losses) {
      parity.report(r.received, r.expected);
      auto v = gate.on_report(r.frame_id, r.received == r.expected);
      if (!std::holds_alternative<GateWaiting>(v)) verdicts.push_back(v);
    }
    for (const TimingReport& t : fb.timings) {
      auto v = gate.on_timing(t.frame_id, t.receive_span_us, t.received_bytes);
      if (!std::holds_alternative<GateWaiting>(v)) verdicts.push_back(v);
    }
    for (const GateVerdict& v : verdicts) {
      if (const auto* c = std::get_if<GateClean>(&v)) {
        // The span is missing if the frame did not go out cleanly or was trimmed from the map; the
        // verdict is then ignored, as there is nothing to compare the receive span with.
        auto it = send_spans.find(c->frame_id);
        if (it != send_spans.end()) {
          estimator.on_frame_timing(it->second, c->receive_span_us, c->received_bytes);
          send_spans.erase(it);
        }
      } else if (const auto* u = std::get_if<GateUnclean>(&v)) {
        send_spans.erase(u->frame_id);
      }
    }
    for (std::uint32_t i = 0; i < fb.recovery_requests; ++i) estimator.back_off_for_loss(now_us());

    estimator.on_rtt_sample(duration_us(link->rtt()), now_us());

    cells.bitrate->store(to_u64(estimator.estimate()));
    // Takes effect with the next frame the packetizer encodes. The frame in hand, and one waiting
    // in the prepared queue, keep the parity they were built with.
    cells.parity->store(parity.pct());
    cells.backoffs->store(estimator.backoffs());

    if (frame.reliable) {
      link->start_reliable(frame, cells.failures);
      // The count falls once the delivery has started, not when it ends, so a slow reliable stream
      // does not hold up the in-flight figure.
      cells.in_flight->fetch_sub(1);
      continue;
    }
    link->realtime_frame(frame.frame_id);
    if (!pf.shards || pf.shards->empty()) {
      qz_base::log::warn("realtime frames are packetized before send");
      std::abort();
    }
    const auto& shards = *pf.shards;
    const std::size_t n = shards.size();
    const double len = static_cast<double>(shards.front().size());

    // A key frame is paced without the gain and is held to the lowest of the estimate, the target
    // and 40 Mbit/s. Other frames may exceed the estimate by the pacing gain.
    double rate = frame.keyframe ? std::min({estimator.estimate(), target_bps, 40'000'000.0})
                                 : estimator.estimate() * estimator.config().pacing_gain;
    // The first shard's size stands for them all: 1000 bytes at 10 Mbit/s take 0.8 ms. The floor
    // of 1 bit/s keeps the division defined.
    const Duration wire = from_seconds(len * 8.0 / std::max(rate, 1.0));
    Duration budget = frame.keyframe ? key_budget : base_budget;
    if (bounded && ordinary) budget = debt.budget(base_budget, pacer.now());
    const Duration gap = packet_gap(wire, budget, n);
    const double planned = std::clamp(static_cast<double>(n) * seconds(gap) * 1e6, 0.0, 4294967295.0);
    const auto planned_us = static_cast<std::uint32_t>(planned);

    DatagramTiming timing;
    std::uint64_t sent_bytes = 0;
    std::uint32_t failures = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Instant t = pacer.now();
      try {
        link->send_datagram(shards[i]);
        sent_bytes += shards[i].size();
      } catch (const std::exception&) {
        // A refused datagram does not end the frame: the remaining shards still go out, since
        // parity may make up for the missing one.
        cells.failures->fetch_add(1);
        if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      }
      const Duration send_time = pacer.now() - t;
      timing.sent_packet(send_time);
      // The gap runs from the start of the send, so time spent sending is taken off the wait. The
      // last datagram waits as well, which spaces it from the next frame's first.
      pacer.wait(remaining_packet_gap(gap, pacer.now() - t));
      timing.finished_cycle(gap, send_time, pacer.now() - t, i + 1 < n);
    }

    // Datagrams the connection refused: the viewer cannot rebuild the frame unless parity covers
    // them, and the encoder must not go on predicting from it unknowingly. (A key frame whose
    // queue drains slowly below still left whole.)
    if (failures != 0 && cells.unsent) note_unsent(*cells.unsent, frame.frame_id);
    if (frame.keyframe) {
      const Instant drain_start = pacer.now();
      for (;;) {
        // Waits for at least 256 KiB of free space, checking every 250 us for up to 250 ms.
        if (link->datagram_free_space() > 262'143) break;
        if (pacer.now() - drain_start >= 250ms) {
          print_line(fmt::format("keyframe {} datagram queue did not drain within {}ms", frame.frame_id, 250));
          cells.failures->fetch_add(1);
          // Set after the unsent cell was handled, so it only marks the frame unclean: its send
          // span is withheld from the estimator.
          failures = 1;
          break;
        }
        pacer.wait(250us);
      }
    }

    const bool clean = failures == 0;
    if (bounded && ordinary) {
      if (clean) {
        // The debt is charged with the planned span, not the measured one. It grows when the wire
        // time, rather than the budget, set the gap.
        debt.complete(base_budget, std::chrono::microseconds(planned_us), pacer.now());
      } else {
        debt.reset();
      }
    }
    if (auto span = timing.bwe_send_span_us(planned_us, clean)) {
      send_spans[frame.frame_id] = *span;
      while (send_spans.size() > 128) send_spans.erase(send_spans.begin());
    } else {
      // Drops any span stored earlier under the same id, so that a later clean verdict cannot pair
      // with it.
      send_spans.erase(frame.frame_id);
    }
    if (sent_bytes != 0) {
      estimator.on_frame_sent(
          static_cast<std::uint32_t>(std::min<std::uint64_t>(sent_bytes, std::numeric_limits<std::uint32_t>::max())),
          now_us());
    }
    cells.in_flight->fetch_sub(1);
  }
}

bool PipelineEnd::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The predicate covers spurious wake-ups and the case where both threads finished before the
  // wait began.
  return state_->changed.wait_for(lock, limit, [&] { return state_->running == 0; });
}

void PipelineEnd::arrive() const {
  {
    std::lock_guard lock(state_->mutex);
    // Must run once per thread, as the count starts at 2. Copies of PipelineEnd share one State,
    // so the threads' copies and the caller's see the same count.
    --state_->running;
  }
  state_->changed.notify_all();
}

PipelineEnd spawn_with_pacing_observed(std::shared_ptr<MediaLink> link, FrameReceiver frames, SendSettings settings,
                                       Cells cells, TakeFeedback take_feedback) {
  auto [low, high] = parity_bounds(settings.fec);
  // Stored before either thread starts, so that the first frame is encoded with the mode's
  // starting parity rather than whatever the cell held.
  cells.parity->store(qz_proto::fec::AdaptiveParity(low, high).pct());
  auto [ptx, prx] = qz_base::bounded_channel<PreparedFrame>(1);
  PipelineEnd end;
  // Each body drops what it holds before it says it is done: a thread's captures would otherwise
  // only go with the thread, after the owner that waited had already let the link's clock go.
  try {
    // Thread bodies are copyable functions; the receivers are not, so they travel in shared boxes.
    auto rx = std::make_shared<FrameReceiver>(std::move(frames));
    qz_base::Thread fec("qz-fec", [rx, ptx = std::move(ptx), parity = cells.parity, in_flight = cells.in_flight,
                                   unsent = cells.unsent, end]() mutable {
      packetize(std::move(*rx), std::move(ptx), parity, in_flight, unsent);
      rx.reset();
      end.arrive();
    });
    fec.detach();
  } catch (const std::exception& e) {
    print_line(fmt::format("spawn viewer packetizer: {}", e.what()));
    std::abort();
  }
  try {
    auto box = std::make_shared<qz_base::Receiver<PreparedFrame>>(std::move(prx));
    qz_base::Thread send("qz-send", [box, link, cells, take_feedback, settings, end]() mutable {
      // Moving link and take_feedback into the call releases this thread's hold on them when run
      // returns, before arrive reports the end.
      run(std::move(*box), std::exchange(link, nullptr), cells, std::exchange(take_feedback, nullptr), settings);
      box.reset();
      end.arrive();
    });
    send.detach();
  } catch (const std::exception& e) {
    print_line(fmt::format("spawn viewer send: {}", e.what()));
    std::abort();
  }
  return end;
}

std::optional<std::vector<std::uint8_t>> reliable_stream_prefix(const FrameToSend& frame) {
  qz_proto::lossless::Header h{frame.frame_id, frame.payload ? frame.payload->size() : 0, frame.flags};
  auto enc = h.encode();
  if (!enc) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(1 + enc->size());
  out.push_back(qz_proto::lossless::kStreamTag);
  out.insert(out.end(), enc->begin(), enc->end());
  return out;
}

boost::asio::awaitable<void> send_reliable(qz_net::quic::Connection conn, FrameToSend frame) {
  const std::size_t len = frame.payload ? frame.payload->size() : 0;
  // The prefix is built here only to test the size; write_reliable builds it again for sending.
  if (!reliable_stream_prefix(frame)) throw qz_base::Error(fmt::format("payload is too large: {} bytes", len));
  qz_net::quic::SendStream stream = co_await conn.open_uni();
  co_await write_reliable(stream, std::move(frame));
}

boost::asio::awaitable<void> write_reliable(qz_net::quic::SendStream& stream, FrameToSend frame) {
  const std::size_t len = frame.payload ? frame.payload->size() : 0;
  const auto prefix = reliable_stream_prefix(frame);
  if (!prefix) throw qz_base::Error(fmt::format("payload is too large: {} bytes", len));
  std::exception_ptr stop;
  std::uint64_t stop_code = 0;
  try {
    // Both spans view memory owned by this coroutine's frame, through prefix and the by-value
    // frame, so they stay valid while the writes are suspended.
    const std::span<const std::uint8_t> head(*prefix);
    co_await stream.write_all(head);
    if (len != 0) {
      const std::span<const std::uint8_t> body(*frame.payload);
      co_await stream.write_all(body);
    }
    co_await stream.finish();
    // No code means the stream was not stopped. The error thrown for a code is a qz_base::Error,
    // raised here with the code already known.
    const std::optional<std::uint64_t> code = co_await stream.stopped();
    if (code) throw qz_base::Error(fmt::format("receiver stopped stream with code {}", *code));
  } catch (const qz_net::quic::StreamError& e) {
    // The viewer may stop the stream while the header or the payload is still being written or
    // before the end is queued: that is still the viewer's stop, not a failure of the writer. A
    // stop that has closed the stream by the time its end is queued leaves finish() to say only
    // that the stream is closed: the stream's end then holds the viewer's code.
    if (e.kind() != qz_net::quic::StreamErrorKind::Stopped && e.kind() != qz_net::quic::StreamErrorKind::Closed) throw;
    // co_await is not allowed inside a catch handler, so the exception is kept and the question
    // about its code is asked after the handler ends.
    stop = std::current_exception();
    stop_code = e.code();
  }
  if (!stop) co_return;
  // A write that meets the stop before the stream has ended learns no code: the viewer's code
  // comes with the stream's end, once the reset its stop asks for is acknowledged (a round trip).
  if (stop_code == 0) {
    try {
      stop_code = (co_await stream.stopped()).value_or(0);
    } catch (const std::exception&) {
      // The connection went first: the stop as the write met it says what happened.
    }
  }
  // 0 stands for "no code learned" at this point, in which case the caller gets the stream error
  // caught earlier.
  if (stop_code != 0) throw qz_base::Error(fmt::format("receiver stopped stream with code {}", stop_code));
  std::rethrow_exception(stop);
}

}  // namespace qz_stream::viewer_send
